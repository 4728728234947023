// Touches each library once, so a missing export or DLL shows at link or start time.
#include <cairo.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mongoc/mongoc.h>
#include <openssl/evp.h>
#include <pango/pangocairo.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <zip.h>
#include <zlib.h>
#include <QCoreApplication>
#include <QString>
#include <nlohmann/json.hpp>
// PCRE2's header needs the code unit width before it is included; 8 maps the generic names below
// to the 8-bit library's functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  mongoc_init();
  curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  // SHA-256 of "abc" starts with the bytes ba 78, so the report line should read "sha256 ba78".
  EVP_Digest("abc", 3, digest, &digest_size, EVP_sha256(), nullptr);
  int error = 0;
  PCRE2_SIZE offset = 0;
  // The \p{Han} class and PCRE2_UTF need a library built with Unicode support; without it the
  // compile returns null, the report says "failed" and the exit code is 1.
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("\\p{Han}+"), PCRE2_ZERO_TERMINATED, PCRE2_UTF, &error,
                                 &offset, nullptr);
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
  cairo_t* cr = cairo_create(surface);
  // The PDF export lays text out through FreeType and fontconfig, as here.
  PangoFontMap* font_map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  PangoContext* context = pango_font_map_create_context(font_map);
  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_text(layout, "你好", -1);
  // Drawing makes Pango load a font and shape the Chinese text, which goes further than resolving
  // symbols.
  pango_cairo_show_layout(cr, layout);
  nlohmann::json j = {{"ok", true}};
  std::printf("%s Qt %s, curl %s (%s), mongoc %s, sqlite %s, zlib %s, zip %s, sha256 %02x%02x, pcre2 %s, json %s\n",
              QString::fromUtf8("你好").toUtf8().constData(), qVersion(), curl->version, curl->ssl_version,
              mongoc_get_version(), sqlite3_libversion(), zlibVersion(), zip_libzip_version(), digest[0], digest[1],
              re ? "ok" : "failed", j.dump().c_str());
  spdlog::info("pango {}, font map {}", pango_version_string(), font_map ? "FreeType" : "none");
  g_object_unref(layout);
  g_object_unref(context);
  g_object_unref(font_map);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  sqlite3_close(db);
  pcre2_code_free(re);
  mongoc_cleanup();
  // The exit code rests on three results: the pattern compiled, the digest has SHA-256's 32 bytes,
  // and curl names a TLS backend.
  return re && digest_size == 32 && curl->ssl_version ? 0 : 1;
}
