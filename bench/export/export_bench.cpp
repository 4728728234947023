// export_bench ARTICLES.json OUT_DIR
//
// Reads a JSON list of articles {"title", "author", "date", "text", "images": [picture file paths]}, stores the
// pictures as the images of a temporary workspace, writes the merged export of all articles (folder and file
// name "merged") and the single exports of the first 50 into OUT_DIR, and prints:
//   markdown S / docx S / pdf S   seconds each writer took for the merged export
//   single S                      the 50 single exports together
//   peak_rss_mb N
#include <sys/resource.h>
#include <time.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/storage.h"
#include "export/articles.h"
#include "export/docx_writer.h"
#include "export/markdown_writer.h"
#include "export/pdf_writer.h"
#include "shell/config.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Wall-clock seconds of the work; the CPU seconds of all threads go to stderr, since the machine is shared.
template <typename F>
double seconds(const char* what, F&& work) {
  auto start = std::chrono::steady_clock::now();
  double cpu_start = cpu_seconds();
  work();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "%s: %.3f s wall, %.3f s cpu\n", what, wall, cpu_seconds() - cpu_start);
  return wall;
}

std::string extension_of(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: export_bench ARTICLES.json OUT_DIR\n");
    return 2;
  }
  try {
    const fs::path out = fs::absolute(argv[2]);
    std::string tmpl = (fs::temp_directory_path() / "export-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary workspace");
    const fs::path workspace = tmpl;
    config() = Config(Installation{"https://wx.zsxq.com/", "https://api.zsxq.com/", "https://maker.invalid/", "x"});
    config().setting.workspace = workspace;

    nlohmann::json list = nlohmann::json::parse(std::ifstream(argv[1]));
    std::vector<ArticleEntity> articles;
    BaseStorage storage;
    std::int64_t next_id = 1;
    for (const auto& item : list) {
      ArticleEntity article{item.at("title"), item.at("author"), item.at("date"), item.at("text"), {}};
      for (const auto& file : item.at("images")) {
        Image image;
        image.image_id = next_id++;
        image.type = extension_of(file.get<std::string>());
        storage.copy_file(file.get<std::string>(), image.original_file());
        article.images.push_back(image);
      }
      articles.push_back(std::move(article));
    }
    init_pdf_fonts();

    // The merged export as convergent_export_all_format runs it, each writer timed on its own.
    double markdown = seconds("markdown", [&] { convergent_export_markdown(out, "merged", "merged", articles); });
    double docx = seconds("docx", [&] { convergent_export_docx(out, "merged", "merged", articles); });
    double pdf = seconds("pdf", [&] { convergent_export_pdf(out, "merged", "merged", articles); });
    double single = seconds("single", [&] {
      for (std::size_t i = 0; i < articles.size() && i < 50; ++i) export_all_format(out, articles[i]);
    });

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("markdown %.3f\ndocx %.3f\npdf %.3f\nsingle %.3f\npeak_rss_mb %ld\n", markdown, docx, pdf, single,
                usage.ru_maxrss / 1024);
    fs::remove_all(workspace);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "export_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
