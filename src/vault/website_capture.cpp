#include <new>
#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "domain/ids.h"
#include "vault/service.h"

namespace vault {

namespace {

constexpr std::string_view msg_too_long = "捕获内容过长";
constexpr std::string_view msg_no_identity = "选择的身份不存在或未启用";
constexpr std::string_view msg_bad_url = "网页 URL 无效";
constexpr std::string_view msg_not_web = "仅接受 http/https 网页";

constexpr std::size_t max_title_bytes = 2000;
constexpr std::size_t max_url_bytes = 8192;
constexpr std::size_t max_name_characters = 200;

constexpr std::string_view account_category = "Website Account";
constexpr std::string_view origin_key = "origin";

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// The relation from an account to the identity it hangs on, by the
// identity's category; none for an entity that is no identity.
std::optional<std::string_view> relation_type_for(std::string_view category) {
  if (category == "Email") return "REGISTERED_WITH";
  if (category == "Identity") return "AUTHENTICATES_WITH";
  return std::nullopt;
}

// The first `limit` characters (Unicode scalar values) of UTF-8 text: the
// cut falls before the first byte that starts character `limit` + 1.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == limit) return text.substr(0, i);
    ++seen;
  }
  return text;
}

// The id of the account captured before for this origin, identity and
// relation type. The first account entity whose first matching "origin"
// field has that origin is taken only when it also has the relation;
// otherwise the search goes on with the next entity.
std::optional<std::string> earlier_account(const domain::Snapshot& snapshot, std::string_view origin,
                                           std::string_view identity_id, std::string_view type) {
  for (const domain::Entity& e : snapshot.entities) {
    if (e.category != account_category) continue;
    bool same_origin = false;
    for (const domain::Field& f : e.fields) {
      if (f.key == origin_key && f.value.is_string() && f.value.get_ref<const std::string&>() == origin) {
        same_origin = true;
        break;
      }
    }
    if (!same_origin) continue;
    for (const domain::Relation& r : snapshot.relations)
      if (r.source_id == e.id && r.target_id == identity_id && r.type == type) return e.id;
  }
  return std::nullopt;
}

}  // namespace

std::expected<VaultService::CapturedAccount, std::string> VaultService::capture(std::string_view title,
                                                                                std::string_view url,
                                                                                std::string_view identity_id) try {
  if (auto touched = touch(); !touched) return std::unexpected(std::move(touched.error()));
  auto loaded = load();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  domain::Snapshot snapshot = std::move(*loaded);
  if (title.size() > max_title_bytes || url.size() > max_url_bytes) return fail(msg_too_long);

  std::optional<std::string_view> type;
  for (const domain::Entity& e : snapshot.entities) {
    if (e.id != identity_id || e.status != "ACTIVE") continue;
    if ((type = relation_type_for(e.category))) break;
  }
  if (!type) return fail(msg_no_identity);

  auto parsed = base::parse_url(url);
  if (!parsed) return fail(msg_bad_url);
  if ((parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty())
    return fail(msg_not_web);
  // Scheme, ASCII host (IDNA applied, IPv6 in brackets) and a port other
  // than the default: never the path, query, fragment, user name or
  // password, which are the parts of an address that carry secrets.
  const std::string origin = parsed->origin();

  if (auto id = earlier_account(snapshot, origin, identity_id, *type))
    return CapturedAccount{std::move(snapshot), std::move(*id)};

  const std::string stamp = domain::now();
  domain::Entity account;
  account.id = domain::id();
  // A title whose first characters are only white space would make a blank
  // name, which no save accepts: the site's host names the account instead.
  std::string_view name = first_characters(title, max_name_characters);
  account.name = base::text::blank(name) ? *parsed->host : std::string(name);
  account.template_id = "website-account";
  account.category = std::string(account_category);
  account.status = "ACTIVE";
  account.privacy = "PRIVATE";
  account.tags = {"captured"};
  account.created_at = account.updated_at = stamp;

  domain::Field field;
  field.id = domain::id();
  field.entity_id = account.id;
  field.key = std::string(origin_key);
  field.value_type = "url";
  field.value = origin;
  field.privacy = "PRIVATE";
  field.searchable = true;
  account.fields.push_back(std::move(field));

  domain::Relation link;
  link.id = domain::id();
  link.source_id = account.id;
  link.type = std::string(*type);
  link.target_id = std::string(identity_id);
  link.privacy = "PRIVATE";
  link.created_at = stamp;

  std::string account_id = account.id;
  snapshot.entities.push_back(std::move(account));
  snapshot.relations.push_back(std::move(link));
  auto saved = save(std::move(snapshot), {});
  if (!saved) return std::unexpected(std::move(saved.error()));
  return CapturedAccount{std::move(*saved), std::move(account_id)};
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

}  // namespace vault
