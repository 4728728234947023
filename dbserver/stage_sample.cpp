/*
 * Provides the $sample, $collStats and $indexStats stages and a source that replays given
 * documents. The sampler drains its input on the first next() and then hands out what it kept; the
 * others ignore input and work from what they were built with, $collStats also reading sizes
 * through the connection. Where there is a specification, the make_ function checks its form
 * before building the stage. Each stage gives its documents once and returns false from then on.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "errors.h"
#include "stage.h"
#include "stats.h"

namespace tarnwick::dbserver {

namespace {

// Reservoir sampling: after n inputs every one of them is in the reservoir with probability size / n.
class SampleStage : public Stage {
 public:
  explicit SampleStage(int64_t size) : _size(static_cast<size_t>(size)), _rng(std::random_device{}()) {}
  bool next(Conn& c, std::string& out) override {
    if (!_filled) fill(c);
    if (_pos >= _kept.size()) return false;
    out = std::move(_kept[_pos++]);
    return true;
  }

 private:
  void fill(Conn& c) {
    std::string d;
    uint64_t seen = 0;
    while (input->next(c, d)) {
      ++seen;
      if (_kept.size() < _size) {
        _kept.push_back(std::move(d));
        continue;
      }
      // With size 2, the third document draws from 0 to 2 and enters for 0 or 1, a chance of 2 /
      // 3, replacing the document in that slot. With size 0 no draw is below _size and nothing is
      // kept.
      std::uniform_int_distribution<uint64_t> pick(0, seen - 1);
      uint64_t j = pick(_rng);
      if (j < _size) _kept[j] = std::move(d);
    }
    // The first documents kept sit at their input positions, so without the shuffle the order of
    // the sample would still follow the input.
    std::shuffle(_kept.begin(), _kept.end(), _rng);
    _filled = true;
  }

  size_t _size;
  std::mt19937_64 _rng;
  std::vector<std::string> _kept;
  size_t _pos = 0;
  bool _filled = false;
};

// A null collection is allowed: the document is still produced, with zero sizes and no indexes.
class CollStatsStage : public Stage {
 public:
  CollStatsStage(std::shared_ptr<const CollectionInfo> coll, std::string ns, Doc spec)
      : _coll(std::move(coll)), _ns(std::move(ns)), _spec(spec.bytes()) {}
  bool next(Conn& c, std::string& out) override {
    if (_done) return false;
    _done = true;
    // _spec holds a copy of the specification's bytes, because next() runs long after the
    // constructor's argument may be gone.
    Doc spec(_spec);
    Builder b;
    b.append_string("ns", _ns);
    b.append_date("localTime", std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
    CollectionSizes sizes;
    if (_coll) sizes = collection_sizes(c, *_coll);
    if (Element st = spec.get("storageStats"); st.type == BsonType::Document) {
      Element scale = st.doc().get("scale");
      b.open_doc("storageStats");
      CollectionInfo none;
      // A missing or non-numeric scale means 1; append_storage_stats() raises values below 1.
      append_storage_stats(b, _coll ? *_coll : none, sizes, scale.is_number() ? scale.as_int64() : 1);
      b.close();
    }
    if (spec.get("count").type == BsonType::Document) b.append_int64("count", sizes.count);
    out = b.finish();
    return true;
  }

 private:
  std::shared_ptr<const CollectionInfo> _coll;
  std::string _ns;
  std::string _spec;
  bool _done = false;
};

// One document per index: its name, key and specification, and accesses (which this server does not count).
class IndexStatsStage : public Stage {
 public:
  explicit IndexStatsStage(std::shared_ptr<const CollectionInfo> coll) : _coll(std::move(coll)) {}
  bool next(Conn&, std::string& out) override {
    // A null collection gives no documents at all, unlike $collStats.
    if (!_coll || _pos >= _coll->indexes.size()) return false;
    const IndexInfo& idx = *_coll->indexes[_pos++];
    Builder b;
    b.append_string("name", idx.name);
    b.append_doc("key", Doc(idx.key));
    b.append_string("host", "localhost");
    b.open_doc("accesses").append_int64("ops", 0).append_date("since", _since).close();
    b.append_doc("spec", Doc(idx.spec));
    out = b.finish();
    return true;
  }

 private:
  std::shared_ptr<const CollectionInfo> _coll;
  size_t _pos = 0;
  // Taken once when the stage is built, so the documents of all indexes carry the same time.
  int64_t _since =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
};

class DocumentsStage : public Stage {
 public:
  explicit DocumentsStage(std::vector<std::string> docs) : _docs(std::move(docs)) {}
  bool next(Conn&, std::string& out) override {
    if (_pos >= _docs.size()) return false;
    out = _docs[_pos++];
    return true;
  }

 private:
  std::vector<std::string> _docs;
  size_t _pos = 0;
};

}  // namespace

std::unique_ptr<Stage> make_sample_stage(const Element& spec) {
  if (spec.type != BsonType::Document)
    throw CommandError(kSampleBadSpec, "the $sample stage specification must be an object");
  Element size = spec.doc().get("size");
  // NaN has to be refused here, because it compares false with 0 and would pass the check for
  // negative sizes below.
  if (!size.is_number() || std::isnan(size.as_double()))
    throw CommandError(kSampleSizeNotNumber, "size argument to $sample must be a number");
  if (size.as_double() < 0) throw CommandError(kSampleSizeNegative, "size argument to $sample must not be negative");
  return std::make_unique<SampleStage>(size.as_int64());
}

std::unique_ptr<Stage> make_coll_stats_stage(std::shared_ptr<const CollectionInfo> coll, const std::string& ns,
                                             const Element& spec) {
  if (spec.type != BsonType::Document)
    throw CommandError(kFailedToParse, "$collStats must take a nested object but found: " + to_display(spec));
  return std::make_unique<CollStatsStage>(std::move(coll), ns, spec.doc());
}

std::unique_ptr<Stage> make_index_stats_stage(std::shared_ptr<const CollectionInfo> coll) {
  return std::make_unique<IndexStatsStage>(std::move(coll));
}

std::unique_ptr<Stage> make_documents_stage(std::vector<std::string> docs) {
  return std::make_unique<DocumentsStage>(std::move(docs));
}

}  // namespace tarnwick::dbserver
