// A new user's whole journey through the main window: register a planet, harvest it in chromium from the fake
// community site, stop, search what was stored, export it merged by month and read the files back.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "browser_world.h"
#include "db/repository.h"
#include "shell/config.h"
#include "shell/utils.h"
#include "testsupport/db_fixture.h"
#include "ui/alerts/messagebox.h"
#include "ui/alerts/testing.h"
#include "ui/app.h"
#include "ui/frame/download_frame.h"
#include "ui/frame/export_frame.h"
#include "ui/frame/search_frame.h"
#include "ui/widget/export_windows.h"
#include "ui/widget/topic_card.h"
#include "ui_support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kGroup = 1001;
constexpr std::int64_t kFirstTopicId = 214411111182181000;  // the fake site's topic i has this id + 7 i
constexpr int kTopics = 45;                                 // 30 talks and 15 Q&As
constexpr int kHoursApart = 40;                             // 45 topics 40 hours apart span four months

bool until(const std::function<bool()>& condition, int timeout_ms = 300000) {
  return QTest::qWaitFor(condition, timeout_ms);
}

// Every Markdown file under the export folder, by path, with its text.
std::map<fs::path, QString> markdown_files() {
  std::map<fs::path, QString> files;
  for (const auto& entry : fs::recursive_directory_iterator(config().export_dir()))
    if (entry.path().extension() == ".md")
      files[entry.path()] = QString::fromStdString(testing::read_text(entry.path()));
  return files;
}

std::vector<fs::path> pdf_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(config().export_dir()))
    if (entry.path().extension() == ".pdf") files.push_back(entry.path());
  return files;
}

class JourneyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
    world = std::make_unique<testing::BrowserWorld>(
        std::vector<std::string>{"--topics", std::to_string(kTopics), "--hours-apart", std::to_string(kHoursApart)});
  }
  void TearDown() override { world.reset(); }

  // Exports the chosen type merged by month through the page, answering its question with yes, and waits
  // until the progress window lets the user close it.
  void export_by_month(ExportFrame* page, QRadioButton* type, const std::string& question, const QString& done) {
    testing::click(type);
    testing::click(page->merge_month_radio);
    page->start_entry->setText("2023-01-01 00:00:00");
    page->end_entry->setText("2024-12-31 23:59:59");
    std::size_t boxes = alerts_testing::shown().size();
    alerts_testing::queue_answer(std::string(alerts::YES));
    testing::click(page->export_button);
    ASSERT_TRUE(testing::settle());  // the count arrives from its task, then the question
    auto shown = alerts_testing::shown();
    ASSERT_EQ(shown.size(), boxes + 1);
    EXPECT_EQ(shown.back().function, "askyesno");
    EXPECT_EQ(shown.back().text, question);
    QPointer<ExportProgressWindow> window = page->progress_window();
    ASSERT_TRUE(window);
    auto* label = window->findChild<QLabel*>("progress_label");
    ASSERT_TRUE(until([&] { return !window->is_locked(); }));
    EXPECT_FALSE(page->export_running());
    EXPECT_EQ(label->text(), done);
    testing::close_from_title_bar(window);
    ASSERT_TRUE(until([&] { return !window || !window->isVisible(); }));
  }

  std::unique_ptr<testing::BrowserWorld> world;
};

TEST_F(JourneyE2E, RegisterHarvestStopSearchAndExportByMonth) {
  testing::TestDatabase db;
  testing::BrowserWorld::shorten_waits();
  App app;
  app.show();
  const std::string planet_link = world->site->planet_link(std::to_string(kGroup));

  // 1. The download page: register the planet in the add window.
  testing::click(app.download_btn);
  DownloadFrame* download = app.download_frame;
  ASSERT_TRUE(download->isVisible());
  auto log_text = [&] { return download->log_box->toPlainText(); };
  testing::click(download->links_frame->add_button);
  AddLinkWindow* add_window = download->links_frame->add_window();
  ASSERT_TRUE(add_window);
  add_window->name_entry->setText("测试星球");
  add_window->link_entry->setText(QString::fromStdString(planet_link));
  testing::click(add_window->add_button);
  ASSERT_TRUE(until([&] { return !download->links_frame->add_window(); }));
  ASSERT_TRUE(testing::settle());
  EXPECT_EQ(download->links_frame->selected_text(), "测试星球");

  // 2. Open the planet and harvest until every topic is stored and the log says there is no more.
  testing::click(download->open_button);
  ASSERT_TRUE(until([&] {
    return count_talk("", kGroup) + count_qa("", kGroup) == kTopics && log_text().contains("没有更多内容需要下载");
  })) << "stored "
      << count_talk("", kGroup) + count_qa("", kGroup) << "\n"
      << log_text().toStdString();
  EXPECT_TRUE(log_text().contains(QString::fromStdString(" - INFO  - 打开链接: " + planet_link)));
  EXPECT_EQ(testing::browsers_on(world->profile), 1);

  // 3. Stop: the browser goes away.
  testing::click(download->stop_button);
  ASSERT_TRUE(until([&] { return !download->browser_open() && testing::browsers_on(world->profile) == 0; }));
  ASSERT_TRUE(until([&] { return log_text().contains(" - INFO  - 退出浏览器\n"); }));

  // 4. The search page finds the talks whose text holds the keyword, newest first.
  testing::click(app.search_btn);
  SearchFrame* search = app.search_frame;
  ASSERT_TRUE(search->isVisible());
  testing::click(search->refresh_button);
  ASSERT_TRUE(testing::settle());
  search->planet_chooser->setCurrentText("测试星球");
  ASSERT_EQ(search->planet_chooser->currentText(), "测试星球");
  search->keyword_entry->setText("主题 4");  // talks 4, 40, 42 and 43 (41 and 44 are Q&As)
  testing::click(search->search_button);
  // A card placed in the shown list appears on the next turn of the event loop.
  ASSERT_TRUE(until([&] {
    return !search->loading_window() && !search->cards().empty() &&
           std::all_of(search->cards().begin(), search->cards().end(), [](TopicCard* c) { return c->isVisible(); });
  }));
  EXPECT_EQ(search->result_label->text(), "总帖数: 4");
  std::vector<std::int64_t> shown_ids;
  for (TopicCard* card : search->cards()) shown_ids.push_back(card->topic_id);
  EXPECT_EQ(shown_ids, (std::vector<std::int64_t>{kFirstTopicId + 4 * 7, kFirstTopicId + 40 * 7, kFirstTopicId + 42 * 7,
                                                  kFirstTopicId + 43 * 7}));

  // 5. The export page: the planet's talks, then its Q&As, merged by month.
  testing::click(app.export_btn);
  ExportFrame* exporter = app.export_frame;
  ASSERT_TRUE(exporter->isVisible());
  testing::click(exporter->refresh_button);
  ASSERT_TRUE(testing::settle());
  exporter->planet_menu->setCurrentText("测试星球");
  ASSERT_EQ(exporter->selected_planet(), "测试星球");
  const std::int64_t talks = count_talk("", kGroup), qas = count_qa("", kGroup);
  export_by_month(exporter, exporter->talk_radio, "共有" + std::to_string(talks) + "个帖子导出，确定吗？",
                  QString("导出完成, 总贴数%1个").arg(talks));
  export_by_month(exporter, exporter->qa_radio, "共有" + std::to_string(qas) + "个帖子导出，确定吗？",
                  QString("导出完成, 总贴数%1个").arg(qas));
  EXPECT_EQ(alerts_testing::shown().size(), 2u);  // the two questions, no other box

  // 6. Every stored topic is in exactly one Markdown file: the one of its own month.
  std::map<fs::path, QString> markdown = markdown_files();
  ASSERT_FALSE(markdown.empty());
  std::set<std::string> months;
  auto check = [&](std::int64_t topic_id, const QString& text, const QDateTime& created) {
    const std::string month = created.toTimeZone(CST()).toString("yyyy-MM").toStdString();
    months.insert(month);
    // "主题 4" must not match "主题 40".
    QRegularExpression exact(QRegularExpression::escape(text) + "(?!\\d)");
    std::vector<std::string> found_in;
    for (const auto& [path, content] : markdown)
      for (auto it = exact.globalMatch(content); it.hasNext(); it.next()) found_in.push_back(path.stem().string());
    EXPECT_EQ(found_in, std::vector<std::string>{month}) << topic_id << " " << text.toStdString();
  };
  std::vector<Talk> stored_talks = search_talk("", 0, 0, kGroup).to_vector();
  std::vector<Qa> stored_qas = search_qa("", 0, 0, kGroup).to_vector();
  EXPECT_EQ(stored_talks.size() + stored_qas.size(), std::size_t{kTopics});
  for (const Talk& talk : stored_talks)
    check(talk.topic_id, QString::fromStdString(talk.talk.value("text", "")), talk.create_time);
  for (const Qa& qa : stored_qas)
    check(qa.topic_id, QString::fromStdString(qa.question.value("text", "")), qa.create_time);
  EXPECT_EQ(months, (std::set<std::string>{"2023-12", "2024-01", "2024-02", "2024-03"}));

  // Every month with topics has its PDF, and poppler reads each of them.
  std::set<std::string> pdf_months;
  for (const fs::path& pdf : pdf_files()) {
    pdf_months.insert(pdf.stem().string());
    QProcess pdfinfo;
    pdfinfo.start("pdfinfo", {QString::fromStdString(pdf.string())});
    ASSERT_TRUE(pdfinfo.waitForFinished(120000)) << pdf;
    EXPECT_EQ(pdfinfo.exitCode(), 0) << pdf << "\n" << pdfinfo.readAllStandardError().toStdString();
    EXPECT_TRUE(pdfinfo.readAllStandardOutput().contains("Pages:")) << pdf;
  }
  EXPECT_EQ(pdf_months, months);
}

}  // namespace
}  // namespace tarnwick
