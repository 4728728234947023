// Touches each library once, so a missing export or DLL shows at link or start time.
#include <QCoreApplication>
#include <QString>
#include <cairo.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mongoc/mongoc.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <pango/pangocairo.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <zip.h>
#include <zlib.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  mongoc_init();
  curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest("abc", 3, digest, &digest_size, EVP_sha256(), nullptr);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("\\p{Han}+"), PCRE2_ZERO_TERMINATED, PCRE2_UTF,
                                 &error, &offset, nullptr);
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  nlohmann::json j = {{"ok", true}};
  std::printf("%s Qt %s, curl %s (%s), mongoc %s, sqlite %s, zlib %s, zip %s, sha256 %02x%02x, pcre2 %s, json %s\n",
              QString::fromUtf8("你好").toUtf8().constData(), qVersion(), curl->version, curl->ssl_version,
              mongoc_get_version(), sqlite3_libversion(), zlibVersion(), zip_libzip_version(), digest[0], digest[1],
              re ? "ok" : "failed", j.dump().c_str());
  spdlog::info("pango {}", pango_version_string());
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  sqlite3_close(db);
  pcre2_code_free(re);
  mongoc_cleanup();
  return re && digest_size == 32 && curl->ssl_version ? 0 : 1;
}
