// export_pdf_sample OUT_DIR: writes OUT_DIR/sample/sample.pdf, one page that shows how the PDF writer sets type:
// a title, a Simplified Chinese paragraph, a Traditional one, one mixed with Latin words and ASCII signs, Latin
// text alone, and emoji and symbols. The manual's picture of a PDF page is this page, rendered with
// `pdftoppm -r 150 -png OUT_DIR/sample/sample.pdf`.
#include <QCoreApplication>

#include <cstdio>
#include <exception>
#include <filesystem>

#include "export/pdf_writer.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: export_pdf_sample OUT_DIR\n");
    return 2;
  }
  tarnwick::ArticleEntity article{"排版样张：简体与繁體 Typography",
                                  "样张",
                                  "2024-03-05 14:22",
                                  "简体：我们在学习资料里讨论了这个问题，结论是“先做再说”：每天读一点，坚持下去，三个月"
                                  "后回头看，变化会比想象的大。\n"
                                  "繁體：這個問題與學習資料有關，請參閱《臺灣史》與「香港舊報」的相關記載；這些舊帖在網"
                                  "路上也找得到，引用時請註明出處。\n"
                                  "混合：用 Rust/C++ 写的 API 返回 a & b < c，准确率 100%，在 iPhone 上也 OK；详见 "
                                  "https://example.com/docs 第 3 节。\n"
                                  "Latin: The quick brown fox jumps over the lazy dog, 1234567890.\n"
                                  "表情与符号：好 😀👍🎉 ☂★ ✓ → ©",
                                  {},
                                  {},
                                  {},
                                  {}};
  try {
    std::printf("%s\n", tarnwick::export_pdf_as(argv[1], "sample", article).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "export_pdf_sample: %s\n", e.what());
    return 1;
  }
  return 0;
}
