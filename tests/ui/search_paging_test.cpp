// The search page's paging without widgets or a database: the pages come from a table in memory.
#include <gtest/gtest.h>

#include <QTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ui/frame/search_paging.h"

namespace tarnwick {
namespace {

// `count` talks, newest first, numbered from 1; an offset beyond them gives an empty page.
class Archive {
 public:
  explicit Archive(int count) : _count(count) {}

  PageSource source() {
    return [this](const QueryParams&, int offset, int limit) {
      {
        std::lock_guard lock(_mutex);
        _offsets.push_back(offset);
      }
      while (_hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (_fail) throw std::runtime_error("server gone");
      SearchPage page;
      for (int id = offset + 1; id <= std::min(_count, offset + limit); ++id)
        page.talks.emplace_back(
            Json{{"topic_id", id}, {"group", {{"group_id", 1}}}, {"type", "talk"}, {"talk", {{"text", "t"}}}});
      return page;
    };
  }
  std::vector<int> offsets() {
    std::lock_guard lock(_mutex);
    return _offsets;
  }

  std::atomic<bool> _hold{false};
  std::atomic<bool> _fail{false};

 private:
  int _count;
  std::mutex _mutex;
  std::vector<int> _offsets;
};

// Waits for the next outcome of the paging.
PagingOutcome next_outcome(SearchPaging& paging) {
  std::optional<PagingOutcome> outcome;
  EXPECT_TRUE(QTest::qWaitFor([&] { return (outcome = paging.take()).has_value(); }, 10000));
  return outcome.value_or(PagingOutcome{});
}

std::vector<std::int64_t> ids(const PagingOutcome& outcome) {
  std::vector<std::int64_t> out;
  for (const Talk& talk : outcome.page.talks) out.push_back(talk.topic_id);
  return out;
}

TEST(SearchPaging, PreviousOnTheFirstPageReadsItAgainAndNotesIt) {
  Archive archive(25);
  SearchPaging paging(archive.source());
  paging.search({});
  EXPECT_FALSE(next_outcome(paging).first_page_notice);
  paging.previous({});
  PagingOutcome again = next_outcome(paging);
  EXPECT_EQ(again.kind, PagingOutcome::Kind::Page);
  EXPECT_TRUE(again.first_page_notice);
  EXPECT_EQ(ids(again).front(), 1);
  EXPECT_EQ(paging.offset(), 0);
  // The notice is said once.
  paging.next({});
  EXPECT_FALSE(next_outcome(paging).first_page_notice);
  paging.previous({});
  EXPECT_FALSE(next_outcome(paging).first_page_notice);
  EXPECT_EQ(archive.offsets(), (std::vector<int>{0, 0, 10, 0}));
}

TEST(SearchPaging, AnEmptyNextPageTakesTheOffsetBack) {
  Archive archive(20);
  SearchPaging paging(archive.source());
  paging.search({});
  next_outcome(paging);
  paging.next({});
  EXPECT_EQ(ids(next_outcome(paging)).front(), 11);
  paging.next({});
  EXPECT_EQ(paging.offset(), 20);
  EXPECT_EQ(next_outcome(paging).kind, PagingOutcome::Kind::Empty);
  EXPECT_EQ(paging.offset(), 10);
  paging.previous({});
  EXPECT_EQ(ids(next_outcome(paging)).front(), 1);

  // An empty first page stays at the first page.
  Archive none(0);
  SearchPaging empty(none.source());
  empty.search({});
  EXPECT_EQ(next_outcome(empty).kind, PagingOutcome::Kind::Empty);
  EXPECT_EQ(empty.offset(), 0);
}

TEST(SearchPaging, APageWhoseRecordsWereAllUnreadableIsNotTheEnd) {
  // The second page's ten stored records do not validate; the third holds readable ones again.
  Archive archive(30);
  PageSource readable = archive.source();
  SearchPaging paging([readable](const QueryParams& params, int offset, int limit) {
    if (offset != 10) return readable(params, offset, limit);
    SearchPage page;
    page.skipped = limit;
    return page;
  });
  paging.search({});
  next_outcome(paging);
  paging.next({});
  PagingOutcome skipped = next_outcome(paging);
  EXPECT_EQ(skipped.kind, PagingOutcome::Kind::Page);
  EXPECT_TRUE(ids(skipped).empty());
  EXPECT_EQ(paging.offset(), 10);
  paging.next({});
  EXPECT_EQ(ids(next_outcome(paging)).front(), 21);
}

TEST(SearchPaging, ADroppedSearchsPageIsIgnoredAndLaterOnesComeInOrder) {
  Archive archive(30);
  SearchPaging paging(archive.source());
  archive._hold = true;
  int dropped = paging.search({});
  paging.drop(dropped);
  paging.next({});
  EXPECT_EQ(paging.pending(), 2);
  EXPECT_FALSE(paging.take().has_value());  // nothing has come yet
  archive._hold = false;
  PagingOutcome shown = next_outcome(paging);
  EXPECT_EQ(ids(shown).front(), 11);
  EXPECT_EQ(paging.pending(), 0);
  EXPECT_FALSE(paging.take().has_value());
}

TEST(SearchPaging, AHeldPageWaitsAndANewSearchSupersedesWhatIsNotTaken) {
  Archive archive(30);
  std::atomic<int> ready{0};
  SearchPaging paging(archive.source(), [&ready] { ++ready; });
  QueryParams older;
  older.keyword = "旧";
  const int held = paging.search(older);
  paging.hold(held);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ready == 1; }, 10000));  // read, and said so
  EXPECT_FALSE(paging.take().has_value());                          // but held
  paging.release(held);
  PagingOutcome released = next_outcome(paging);
  EXPECT_EQ(released.read, held);
  EXPECT_EQ(released.params.keyword, "旧");

  // Pages of an older search not yet taken never come out once a newer search has started.
  archive._hold = true;
  paging.next(older);
  paging.search(older);
  QueryParams newer;
  newer.keyword = "新";
  paging.search(newer);
  archive._hold = false;
  PagingOutcome shown = next_outcome(paging);
  EXPECT_EQ(shown.params.keyword, "新");
  EXPECT_EQ(ids(shown).front(), 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ready == 4; }, 10000));
  EXPECT_FALSE(paging.take().has_value());
  EXPECT_EQ(paging.pending(), 0);
}

TEST(SearchPaging, AFailedReadIsAnErrorAndClearsTheNotice) {
  Archive archive(5);
  SearchPaging paging(archive.source());
  archive._fail = true;
  paging.previous({});  // on the first page: a notice would follow a page
  PagingOutcome failed = next_outcome(paging);
  EXPECT_EQ(failed.kind, PagingOutcome::Kind::Error);
  EXPECT_TRUE(failed.page.error);
  archive._fail = false;
  paging.first({});
  EXPECT_FALSE(next_outcome(paging).first_page_notice);
}

}  // namespace
}  // namespace tarnwick
