// export_bench ARTICLES.json OUT_DIR [benchmark flags]
//
// Reads a JSON list of articles {"title", "author", "date", "text", "images": [picture file paths]} (made by
// export_bench_data), stores the pictures as the images of a temporary workspace and times, once each, the merged
// export of all articles by each writer (folder and file name "merged") and the single exports of the first 50
// into OUT_DIR. Each case reports its own peak resident memory. Then it writes the same merged export with the
// reference stack (ReportLab and python-docx, bench/export/reference_writers.py run by /usr/bin/python3, each in a
// process of its own) and prints both sides with the ratios: of the times, of the peaks of resident memory, and of
// what the writing added to a process that was ready to write. The merged PDF is timed twice, with its title page
// and contents and without them (after one small unmeasured merge, so both start with the faces loaded), and the
// EPUB of the same merge once.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/storage.h"
#include "export/articles.h"
#include "export/docx_writer.h"
#include "export/epub_writer.h"
#include "export/markdown_writer.h"
#include "export/pdf_writer.h"
#include "shell/config.h"
#include "shell/utils.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

fs::path g_out;
std::vector<ArticleEntity> g_articles;

struct Figures {
  double seconds = 0;
  double cpu_seconds = 0;  // of all threads: the fairer figure on a shared machine
  long peak_rss_mb = 0;
  long ready_rss_mb = 0;  // resident before the writing began, everything it needs loaded
};
std::map<std::string, Figures> g_ours;

// The kernel's high-water mark of this process's resident memory, reset before each case.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
long status_mb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field))) / 1024;
  return 0;
}
long peak_rss_mb() {
  return status_mb("VmHWM:");
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

template <typename F>
void run_case(benchmark::State& state, const std::string& name, F&& work) {
  long before_mb = 0;
  for (auto _ : state) {
    before_mb = status_mb("VmRSS:");
    reset_peak_rss();
    auto start = std::chrono::steady_clock::now();
    double cpu_start = cpu_seconds();
    work();
    g_ours[name] = {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                    cpu_seconds() - cpu_start, peak_rss_mb(), before_mb};
  }
  state.counters["cpu_all_threads_s"] = g_ours[name].cpu_seconds;
  state.counters["peak_rss_mb"] = double(g_ours[name].peak_rss_mb);
  state.counters["rss_before_mb"] = double(before_mb);  // the process before the case: libraries and articles
}

std::string extension_of(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The reference sets its text in the fallback face, which holds every character of the data set: ReportLab parses
// a face's tables in Python, and the built-in face is five times the size.
Figures reference(const std::string& mode, const std::string& articles_file) {
  std::string command = "/usr/bin/python3 '" + std::string(TARNWICK_BENCH_DIR) + "/reference_writers.py' " + mode +
                        " '" + articles_file + "' '" + (g_out / "reference").string() + "' '" +
                        open_builtin_font("DroidSansFallbackFull.ttf").string() + "'";
  Figures figures;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return figures;
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "seconds") fields >> figures.seconds;
    if (key == "cpu_seconds") fields >> figures.cpu_seconds;
    if (key == "peak_rss_mb") fields >> figures.peak_rss_mb;
    if (key == "ready_rss_mb") fields >> figures.ready_rss_mb;
  }
  if (pclose(pipe) != 0) std::fprintf(stderr, "export_bench: the reference %s writer failed\n", mode.c_str());
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: export_bench ARTICLES.json OUT_DIR [benchmark flags]\n");
    return 2;
  }
  const std::string articles_file = fs::absolute(argv[1]).string();
  fs::path workspace;
  try {
    g_out = fs::absolute(argv[2]);
    std::string tmpl = (fs::temp_directory_path() / "export-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary workspace");
    workspace = tmpl;
    config() =
        Config(Installation{"https://wx.zsxq.com/", "https://api.zsxq.com/", "https://maker.invalid/", "x", "", ""});
    config().setting.workspace = workspace;

    nlohmann::json list = nlohmann::json::parse(std::ifstream(articles_file));
    BaseStorage storage;
    std::int64_t next_id = 1;
    for (const auto& item : list) {
      ArticleEntity article{item.at("title"), item.at("author"), item.at("date"), item.at("text"), {}, {}, {}, {}};
      // Where the topic comes from, as every exported article says.
      article.planet = "基准星球";
      article.link = "https://wx.zsxq.com/topic/" + std::to_string(10000 + g_articles.size());
      for (const auto& file : item.at("images")) {
        Image image;
        image.image_id = next_id++;
        image.type = extension_of(file.get<std::string>());
        storage.copy_file(file.get<std::string>(), image.original_file());
        article.images.push_back(image);
      }
      g_articles.push_back(std::move(article));
    }
    init_pdf_fonts();
    // One small merge unmeasured, so that the faces are loaded before either PDF case: the two then compare.
    if (!g_articles.empty()) convergent_export_pdf(g_out, "warm-up", "warm-up", {g_articles[0]});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "export_bench: %s\n", e.what());
    return 1;
  }

  // The PDFs first, so that their memory figures start from the smallest heap.
  auto merged = [](const char* name, auto writer) {
    benchmark::RegisterBenchmark(name,
                                 [name, writer](benchmark::State& state) {
                                   run_case(state, name, [&] { writer(g_out, "merged", "merged", g_articles); });
                                 })
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  };
  // Today's merge without the title page and the contents first: the same warm start for both.
  merged("merged/pdf_without_front_pages", [](const fs::path& out, const std::string& folder, const std::string& file,
                                              const std::vector<ArticleEntity>& articles) {
    convergent_export_pdf(out, folder + "_plain", file, articles, PaperSize::Letter, false);
  });
  merged("merged/pdf",
         [](const fs::path& out, const std::string& folder, const std::string& file,
            const std::vector<ArticleEntity>& articles) { convergent_export_pdf(out, folder, file, articles); });
  merged("merged/epub",
         [](const fs::path& out, const std::string& folder, const std::string& file,
            const std::vector<ArticleEntity>& articles) { export_epub(out, folder, file, articles, true); });
  merged("merged/docx", convergent_export_docx);
  merged("merged/markdown", convergent_export_markdown);
  benchmark::RegisterBenchmark("single/50_all_formats",
                               [](benchmark::State& state) {
                                 run_case(state, "single", [] {
                                   for (std::size_t i = 0; i < g_articles.size() && i < 50; ++i)
                                     export_all_format(g_out, g_articles[i]);
                                 });
                               })
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Memory twice: each process's peak, and what the writing added to the process that was ready to write (for
  // ours the libraries, the fonts' configuration and the articles; for the reference its modules and its font).
  std::printf("\n%-6s %9s %9s %7s %9s %9s %7s %9s %9s %6s %9s %9s %6s\n", "merged", "ours s", "ref s", "faster",
              "ours cpu", "ref cpu", "faster", "ours MB", "ref MB", "ratio", "ours +MB", "ref +MB", "ratio");
  for (const auto& [mode, ours_name] : {std::pair{"pdf", "merged/pdf"}, std::pair{"docx", "merged/docx"}}) {
    if (!g_ours.count(ours_name)) continue;
    Figures ours = g_ours[ours_name], ref = reference(mode, articles_file);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const long ours_added = ours.peak_rss_mb - ours.ready_rss_mb, ref_added = ref.peak_rss_mb - ref.ready_rss_mb;
    std::printf("%-6s %9.3f %9.3f %6.1fx %9.3f %9.3f %6.1fx %9ld %9ld %6.2f %9ld %9ld %6.2f\n", mode, ours.seconds,
                ref.seconds, ratio(ref.seconds, ours.seconds), ours.cpu_seconds, ref.cpu_seconds,
                ratio(ref.cpu_seconds, ours.cpu_seconds), ours.peak_rss_mb, ref.peak_rss_mb,
                ratio(double(ours.peak_rss_mb), double(ref.peak_rss_mb)), ours_added, ref_added,
                ratio(double(ours_added), double(ref_added)));
  }
  // The title page and the contents against the same merge without them; the EPUB of the same set.
  if (g_ours.count("merged/pdf") && g_ours.count("merged/pdf_without_front_pages")) {
    const Figures& with = g_ours["merged/pdf"];
    const Figures& without = g_ours["merged/pdf_without_front_pages"];
    std::printf(
        "\npdf with title page and contents: %.3f s (cpu %.3f), without: %.3f s (cpu %.3f), %+.1f%% (cpu %+.1f%%)\n",
        with.seconds, with.cpu_seconds, without.seconds, without.cpu_seconds,
        100 * (with.seconds / without.seconds - 1), 100 * (with.cpu_seconds / without.cpu_seconds - 1));
  }
  if (g_ours.count("merged/epub"))
    std::printf("epub: %.3f s (cpu %.3f), peak %ld MB\n", g_ours["merged/epub"].seconds,
                g_ours["merged/epub"].cpu_seconds, g_ours["merged/epub"].peak_rss_mb);
  fs::remove_all(workspace);
  return 0;
}
