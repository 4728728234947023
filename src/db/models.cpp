/*
 * Turns loosely typed Json documents into checked records such as topics, accounts, planet links
 * and settings, and writes some of them back as documents. Constructors pass required values
 * through the strict helpers, where the first failing check throws ValidationError with the
 * field's name and no object comes into being. Image data and dotted lookups take the lenient path
 * instead, where missing or unsuitable data reads as empty. Topics read their common part first
 * and keep nested parts as Json, which images(), comments() and group_id() interpret only when
 * called. Image paths, topic links and the check of planet links depend on the current
 * configuration.
 */
#include "db/models.h"

#include <QRegularExpression>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>

#include "db/bson_codec.h"
#include "platform/files.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/utils.h"

namespace tarnwick {

namespace {

// A missing key and an explicit null fail alike. The result refers into `doc`, so the document has
// to outlive it.
const Json& required(const Json& doc, const char* key) {
  if (!doc.is_object() || !doc.contains(key) || doc[key].is_null()) throw ValidationError(key, "field required");
  return doc[key];
}

std::int64_t as_integer(const Json& v, const char* key) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // A whole number stored as a floating-point value is accepted: 7.0 casts to 7 and compares
  // equal, while 7.5 is cut to 7, differs and is refused.
  if (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<std::int64_t>(v.get<double>())))
    return static_cast<std::int64_t>(v.get<double>());
  throw ValidationError(key, "value is not a valid integer");
}

std::string as_text(const Json& v, const char* key) {
  if (!v.is_string()) throw ValidationError(key, "value is not a valid text");
  return v.get<std::string>();
}

// Nothing is converted: 0, 1 or the text "true" is refused.
bool as_bool(const Json& v, const char* key) {
  if (!v.is_boolean()) throw ValidationError(key, "value is not a valid boolean");
  return v.get<bool>();
}

// Hands back the reference it was given, so the check can wrap required() inside an assignment
// without a copy of its own.
const Json& as_object(const Json& v, const char* key) {
  if (!v.is_object()) throw ValidationError(key, "value is not a valid object");
  return v;
}

// Only the container is checked. What the elements hold is left to whoever reads them later.
const Json& as_list(const Json& v, const char* key) {
  if (!v.is_array()) throw ValidationError(key, "value is not a valid list");
  return v;
}

// A missing or null field skips `assign`, so the member keeps the value it had before the call. A
// field that is present but of the wrong kind still fails, because the callers' lambdas run the
// strict as_ helpers.
template <typename F>
void optional_field(const Json& doc, const char* key, F&& assign) {
  if (doc.is_object() && doc.contains(key) && !doc[key].is_null()) assign(doc[key]);
}

// Takes either the codec's own date value or ISO 8601 text. Text that does not parse falls through
// to the same error as a value of another type.
QDateTime as_datetime(const Json& v, const char* key) {
  if (is_date(v)) return date_of(v);
  if (v.is_string()) {
    if (auto parsed = parse_iso8601(v.get<std::string>())) return *parsed;
  }
  throw ValidationError(key, "value is not a valid date-time");
}

// Never complains about the list itself: an absent key, a null or a non-array gives no images.
// Qa::images() relies on this when there is no answer.
std::vector<Image> images_of(const Json& object, const char* key) {
  std::vector<Image> out;
  if (!object.is_object() || !object.contains(key) || !object[key].is_array()) return out;
  for (const auto& item : object[key]) out.push_back(Image::from_dict(item));
  return out;
}

// The size becomes the first step of a dotted path: "large" looks up "large.url".
std::string url_at(const Json& image, const char* size) {
  const Json* v = find_path(image, std::string(size) + ".url");
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::string to_string(TopicType type) {
  return type == TopicType::TALK ? "talk" : "q&a";
}

// The switch has no default, and NoMerge leaves it by `break` to reach the final return, so a
// value without a case of its own also reads as "no_merge".
std::string to_string(MergeOptions option) {
  switch (option) {
    case MergeOptions::ByColumn:
      return "merge_column";
    case MergeOptions::ByMonth:
      return "merge_month";
    case MergeOptions::ByDay:
      return "merge_day";
    case MergeOptions::NoMerge:
      break;
  }
  return "no_merge";
}

// Compares against to_string(), so the words are spelled in one place. A new option has to be
// added to this list as well, or its word will not be recognised. Unknown text gives nullopt,
// which stays distinct from an explicit "no_merge".
std::optional<MergeOptions> merge_option_from(const std::string& value) {
  for (auto o : {MergeOptions::ByColumn, MergeOptions::ByMonth, MergeOptions::ByDay, MergeOptions::NoMerge})
    if (to_string(o) == value) return o;
  return std::nullopt;
}

// Walks one object level per part: "owner.name" first takes "owner" (start 0, dot 5), then "name"
// (start 6, no further dot). Arrays are not indexed, so a path through one gives nullptr. A null
// found at the end gives a pointer to that null, not nullptr. The pointer refers into `document`
// and is valid only while that stays unchanged.
const Json* find_path(const Json& document, const std::string& dotted_path) {
  const Json* current = &document;
  std::size_t start = 0;
  // The bound includes size() so that a trailing dot counts as one more, empty key: "a." looks for
  // "" inside "a" instead of answering with "a" itself.
  while (start <= dotted_path.size()) {
    std::size_t dot = dotted_path.find('.', start);
    std::string part = dotted_path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!current->is_object() || !current->contains(part)) return nullptr;
    current = &(*current)[part];
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return current;
}

std::string text_at(const Json& document, const std::string& dotted_path) {
  const Json* v = find_path(document, dotted_path);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Does not validate: an entry that is not an object still yields an Image, with empty addresses
// and type.
Image Image::from_dict(const Json& object) {
  Image image;
  // Stricter than as_integer(): an id stored as 12.0 is not taken, and image_id keeps its initial
  // value.
  if (const Json* id = find_path(object, "image_id"); id && id->is_number_integer())
    image.image_id = id->get<int64_t>();
  image.thumbnail_url = url_at(object, "thumbnail");
  image.large_url = url_at(object, "large");
  image.original_url = url_at(object, "original");
  image.type = text_at(object, "type");
  return image;
}

// Sixteen characters pass and seventeen do not. Dots and separators are refused, while an empty
// type passes because the loop has nothing to reject.
bool is_plain_extension(const std::string& type) {
  if (type.size() > 16) return false;
  // std::isalnum is undefined for negative values other than EOF, which bytes of non-ASCII text
  // can be as plain char; hence unsigned char.
  for (unsigned char ch : type)
    if (!std::isalnum(ch)) return false;
  return true;
}

namespace {
// The type comes from the community: only a plain extension may become part of a file name, so no reply can
// place a file outside images_dir. Anything else is left out, as for an image without a type.
std::filesystem::path image_file(std::int64_t id, const char* size, const std::string& type) {
  // Id 42 with "large" and "jpg" gives 42/large.jpg under the images folder. With a refused or
  // empty type the dot remains, giving "large.".
  return config().images_dir() / utf8_path(std::to_string(id)) /
         utf8_path(std::string(size) + "." + (is_plain_extension(type) ? type : ""));
}
}  // namespace

std::filesystem::path Image::thumbnail_file() const {
  return image_file(image_id, "thumbnail", type);
}
std::filesystem::path Image::large_file() const {
  return image_file(image_id, "large", type);
}
std::filesystem::path Image::original_file() const {
  return image_file(image_id, "original", type);
}
std::filesystem::path Image::not_found_file() const {
  return builtin_image_path("not-found-image.jpg");
}

// The owner's name lies one level down, where required() does not reach, so the lookup and the
// null check are done here and raise the same error.
Comment Comment::from_json(const Json& object) {
  Comment c;
  const Json* owner = find_path(object, "owner.name");
  if (!owner || owner->is_null()) throw ValidationError("owner.name", "field required");
  c.owner = as_text(*owner, "owner.name");
  c.text = as_text(required(object, "text"), "text");
  c.images = images_of(object, "images");
  return c;
}

// Shared by Qa and Talk, whose constructors call it before reading their own fields.
void TopicView::read_common(const Json& doc) {
  // Checked first so that a non-object is reported as a bad document rather than as a missing
  // topic_id.
  if (!doc.is_object()) throw ValidationError("document", "value is not a valid object");
  topic_id = as_integer(required(doc, "topic_id"), "topic_id");
  group = as_object(required(doc, "group"), "group");
  type = as_text(required(doc, "type"), "type");
  optional_field(doc, "latest_likes", [&](const Json& v) { latest_likes = as_list(v, "latest_likes"); });
  optional_field(doc, "show_comments", [&](const Json& v) { show_comments = as_list(v, "show_comments"); });
  optional_field(doc, "likes_count", [&](const Json& v) { likes_count = as_integer(v, "likes_count"); });
  optional_field(doc, "rewards_count", [&](const Json& v) { rewards_count = as_integer(v, "rewards_count"); });
  optional_field(doc, "comments_count", [&](const Json& v) { comments_count = as_integer(v, "comments_count"); });
  optional_field(doc, "reading_count", [&](const Json& v) { reading_count = as_integer(v, "reading_count"); });
  optional_field(doc, "readers_count", [&](const Json& v) { readers_count = as_integer(v, "readers_count"); });
  optional_field(doc, "digested", [&](const Json& v) { digested = as_bool(v, "digested"); });
  optional_field(doc, "sticky", [&](const Json& v) { sticky = as_bool(v, "sticky"); });
  // The current time is only the fallback and must be set before the optional read, which
  // overwrites it. A create_time that is present but unreadable still throws.
  create_time = QDateTime::currentDateTimeUtc();
  optional_field(doc, "create_time", [&](const Json& v) { create_time = as_datetime(v, "create_time"); });
  optional_field(doc, "user_specific", [&](const Json& v) { user_specific = as_object(v, "user_specific"); });
}

std::string TopicView::ctime_cst() const {
  return format_datetime(create_time);
}

// Parses anew on each call. read_common() checked only that this is a list, so a malformed comment
// throws here, after the topic was built without error.
std::vector<Comment> TopicView::comments() const {
  std::vector<Comment> out;
  for (const auto& c : show_comments) out.push_back(Comment::from_json(c));
  return out;
}

// Zero stands for a group without an integer id, since read_common() requires the group object but
// not its id.
std::int64_t TopicView::group_id() const {
  const Json* id = find_path(group, "group_id");
  return id && id->is_number_integer() ? id->get<std::int64_t>() : 0;
}

Qa::Qa(const Json& doc) {
  read_common(doc);
  question = as_object(required(doc, "question"), "question");
  optional_field(doc, "answer", [&](const Json& v) { answer = as_object(v, "answer"); });
  optional_field(doc, "answered", [&](const Json& v) { answered = as_bool(v, "answered"); });
  optional_field(doc, "silenced", [&](const Json& v) { silenced = as_bool(v, "silenced"); });
}

// The question's images come first, then the answer's.
std::vector<Image> Qa::images() const {
  auto out = images_of(question, "images");
  auto more = images_of(answer, "images");
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

Talk::Talk(const Json& doc) {
  read_common(doc);
  talk = as_object(required(doc, "talk"), "talk");
  optional_field(doc, "columns", [&](const Json& v) { columns = as_list(v, "columns"); });
}

std::vector<Image> Talk::images() const {
  return images_of(talk, "images");
}

// The slash is added here, so the configured topic_url is expected without one at its end.
std::string Talk::topic_link() const {
  return config().topic_url + "/" + std::to_string(topic_id);
}

Account::Account(const Json& doc) {
  user_id = as_integer(required(doc, "user_id"), "user_id");
  name = as_text(required(doc, "name"), "name");
  optional_field(doc, "alias", [&](const Json& v) { alias = as_text(v, "alias"); });
  // Text is not accepted as an avatar; it has to be the codec's binary value.
  const Json& a = required(doc, "avatar");
  if (is_binary(a))
    avatar = binary_of(a);
  else
    throw ValidationError("avatar", "value is not valid bytes");
  avatar_url = as_text(required(doc, "avatar_url"), "avatar_url");
  location = as_text(required(doc, "location"), "location");
  optional_field(doc, "description", [&](const Json& v) { description = as_text(v, "description"); });
  optional_field(doc, "owner", [&](const Json& v) { owner = as_bool(v, "owner"); });
}

// Goes through the document constructor so that both ways of building an account share one set of
// checks. Any avatar or owner already in `user` is overwritten.
Account::Account(const Json& user, const std::string& avatar_bytes, bool is_owner) {
  // A `user` that is not an object becomes an empty one, which then fails on the missing user_id.
  Json doc = user.is_object() ? user : Json::object();
  doc["avatar"] = make_binary(avatar_bytes);
  doc["owner"] = is_owner;
  *this = Account(doc);
}

// Writes the keys the document constructor reads, so a field added to one has to be added to the
// other.
Json Account::to_document() const {
  return Json{{"user_id", user_id},
              {"name", name},
              {"alias", alias},
              {"avatar", make_binary(avatar)},
              {"avatar_url", avatar_url},
              {"location", location},
              {"description", description},
              {"owner", owner}};
}

// Delegates to the document constructor, so the name and link checks apply here too. Without
// `used`, last_used becomes the current time.
PlanetLink::PlanetLink(std::string n, std::string l, std::optional<QDateTime> used) {
  Json doc{{"name", std::move(n)}, {"link", std::move(l)}};
  if (used) doc["last_used"] = make_date(*used);
  *this = PlanetLink(doc);
}

PlanetLink::PlanetLink(const Json& doc) {
  name = as_text(required(doc, "name"), "name");
  if (QString::fromStdString(name).isEmpty()) throw ValidationError("name", "must hold at least 1 character");
  link = as_text(required(doc, "link"), "link");
  // The match is a search, so a pattern meant to cover the whole link has to carry its own
  // anchors.
  QRegularExpression pattern(QString::fromStdString(config().planet_link_pattern));
  // An empty expression would match any text, so an unset pattern is tested separately and refuses
  // every link.
  if (config().planet_link_pattern.empty() || !pattern.match(QString::fromStdString(link)).hasMatch())
    throw ValidationError("link", "is not a planet link");
  last_used = QDateTime::currentDateTimeUtc();
  optional_field(doc, "last_used", [&](const Json& v) { last_used = as_datetime(v, "last_used"); });
  // A schedule or a run that cannot be read costs only itself: the planet reads as not scheduled, not yet run.
  if (doc.contains("schedule") && doc["schedule"].is_string())
    schedule = schedule_from(doc["schedule"].get<std::string>()).value_or(Schedule::Off);
  if (doc.contains("last_run") && doc["last_run"].is_object()) {
    try {
      // PlanetRun throws before the assignment takes place, so last_run keeps its initial value
      // when the stored run is unreadable.
      last_run = PlanetRun(doc["last_run"]);
    } catch (const ValidationError&) {
    }
  }
}

// Takes what follows the last slash: "x/group/123" gives "123", and a link ending in a slash gives
// an empty id. With no slash, rfind's npos plus one wraps to 0 and the whole link is returned.
std::string PlanetLink::group_id() const {
  if (link.find("group") == std::string::npos) return "";
  return link.substr(link.rfind('/') + 1);
}

// The constructor also reads last_run, which this document does not carry;
// PlanetRun::to_document() produces that part.
Json PlanetLink::to_document() const {
  return Json{{"name", name}, {"link", link}, {"last_used", make_date(last_used)}, {"schedule", to_string(schedule)}};
}

namespace {

// Used for writing and reading alike. These words are stored, so after changing one, links saved
// with the old word read as Off.
constexpr std::pair<Schedule, const char*> kSchedules[] = {
    {Schedule::Off, "off"}, {Schedule::Every6Hours, "6h"}, {Schedule::Daily, "day"}, {Schedule::Weekly, "week"}};
// Stored words as well, but an unknown one makes PlanetRun throw, and PlanetLink then drops that
// run.
constexpr std::pair<PlanetRun::Status, const char*> kRunStatuses[] = {{PlanetRun::Status::Refreshed, "refreshed"},
                                                                      {PlanetRun::Status::NeedsLogin, "login"},
                                                                      {PlanetRun::Status::Failed, "failed"}};

}  // namespace

std::string to_string(Schedule schedule) {
  for (const auto& [value, text] : kSchedules)
    if (value == schedule) return text;
  return "off";
}

// The comparison is exact, so "Day" is unknown. The caller picks the fallback; PlanetLink uses
// Off.
std::optional<Schedule> schedule_from(const std::string& value) {
  for (const auto& [schedule, text] : kSchedules)
    if (value == text) return schedule;
  return std::nullopt;
}

PlanetRun::PlanetRun(const Json& doc) {
  time = as_datetime(required(doc, "time"), "time");
  const std::string text = as_text(required(doc, "status"), "status");
  auto found = std::find_if(std::begin(kRunStatuses), std::end(kRunStatuses),
                            [&](const auto& entry) { return text == entry.second; });
  // There is no default status: an unknown word refuses the whole run, so it cannot pass for a
  // successful one.
  if (found == std::end(kRunStatuses)) throw ValidationError("status", "is not a run status");
  status = found->first;
  optional_field(doc, "added", [&](const Json& v) { added = static_cast<int>(as_integer(v, "added")); });
  optional_field(doc, "updated", [&](const Json& v) { updated = static_cast<int>(as_integer(v, "updated")); });
  optional_field(doc, "reason", [&](const Json& v) { reason = as_text(v, "reason"); });
}

Json PlanetRun::to_document() const {
  std::string text = "refreshed";
  for (const auto& [value, name] : kRunStatuses)
    if (value == status) text = name;
  return Json{{"time", make_date(time)}, {"status", text}, {"added", added}, {"updated", updated}, {"reason", reason}};
}

SettingEntry::SettingEntry(const Json& doc) {
  key = as_text(required(doc, "key"), "key");
  // Tests presence only, unlike required(), because null is a legitimate setting value. The key's
  // check above has already established that `doc` is an object.
  if (!doc.contains("value")) throw ValidationError("value", "field required");
  value = doc["value"];
}

std::string ArticleEntity::subtitle() const {
  if (!author.empty() && !date.empty()) return "作者: " + author + ", 发布时间: " + date;
  if (!author.empty()) return "作者: " + author;
  if (!date.empty()) return " 发布时间: " + date;
  return "";
}

// All three fields must be present, but empty text passes: an update without remarks needs "" as
// its note, not null.
UpdateInfo::UpdateInfo(const Json& doc) {
  version = as_text(required(doc, "version"), "version");
  url = as_text(required(doc, "url"), "url");
  note = as_text(required(doc, "note"), "note");
}

}  // namespace tarnwick
