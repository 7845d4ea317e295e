// The portable "Nivar JSON" file, the encrypted backup and the website
// capture.
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>

#include "desktop/bodies.h"
#include "desktop/frame.h"
#include "desktop/records.h"
#include "domain/capture_request.h"
#include "domain/portable.h"

namespace desktop::bodies {

using frame::answer;
using frame::fail;

namespace {

// How much of an import file the stored memory already holds: entities and
// events by id, relations by id or else by (source, type, target). Each
// record of the file counts at most once.
ImportPreview preview(const domain::Snapshot& stored, const domain::Snapshot& file) {
  std::unordered_set<std::string_view> entity_ids, relation_ids, event_ids;
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> triples;
  for (const auto& e : stored.entities) entity_ids.insert(e.id);
  for (const auto& r : stored.relations) {
    relation_ids.insert(r.id);
    triples.emplace(r.source_id, r.type, r.target_id);
  }
  for (const auto& e : stored.events) event_ids.insert(e.id);

  ImportPreview preview;
  preview.entity_count = file.entities.size();
  preview.relation_count = file.relations.size();
  preview.event_count = file.events.size();
  for (const auto& e : file.entities) preview.duplicate_entity_count += entity_ids.contains(e.id);
  for (const auto& r : file.relations) {
    preview.duplicate_relation_count +=
        relation_ids.contains(r.id) || triples.contains({r.source_id, r.type, r.target_id});
  }
  for (const auto& e : file.events) preview.duplicate_event_count += event_ids.contains(e.id);
  return preview;
}

}  // namespace

Reply preview_nivar_json(Shell& shell, const Arguments& args) {
  auto text = args.get<std::string>("text");
  if (!text) return fail(text.error());
  // Up to 32 MiB is parsed before the lock, so the web server's requests do
  // not wait for it.
  auto file = domain::parse_import(*text);
  if (!file) return fail(file.error());
  return frame::with_loaded(shell, [&](vault::VaultService&, const domain::Snapshot& stored) {
    return frame::json(preview(stored, *file));
  });
}

Reply import_nivar_json(Shell& shell, const Arguments& args) {
  auto text = args.get<std::string>("text");
  if (!text) return fail(text.error());
  auto file = domain::parse_import(*text);
  if (!file) return fail(file.error());
  return frame::with_loaded(shell, [&](vault::VaultService& vault, const domain::Snapshot& stored) {
    auto merged = domain::Snapshot::merge(stored, *file);
    if (!merged) return fail(merged.error());
    return answer(vault.save(std::move(*merged), {}));
  });
}

Reply export_redacted(Shell& shell, const Arguments& args) {
  auto mask_private = args.get<bool>("maskPrivate");
  if (!mask_private) return fail(mask_private.error());
  return frame::with_loaded(shell, [&](vault::VaultService&, const domain::Snapshot& stored) {
    domain::NivarFile file;
    file.snapshot = stored.redacted(*mask_private);
    return frame::json(domain::pretty_text(file));
  });
}


Reply export_backup(Shell& shell, const Arguments&) {
  return frame::with_vault(shell, [](vault::VaultService& vault) { return answer(vault.backup()); });
}

Reply import_backup(Shell& shell, const Arguments& args) {
  auto payload = args.get<std::string>("payload");
  if (!payload) return fail(payload.error());
  auto password = args.get<base::SecretString>("password");
  if (!password) return fail(password.error());
  return frame::with_vault(shell, [&](vault::VaultService& vault) {
    return answer(vault.restore(*payload, password->view()));
  });
}

Reply capture_website_account(Shell& shell, const Arguments& args) {
  auto request = args.get<domain::CaptureRequest>("request");
  if (!request) return fail(request.error());
  return frame::with_vault(shell, [&](vault::VaultService& vault) {
    // The captured entity's id is not part of the answer.
    auto captured = vault.capture(request->title, request->url, request->identity_id);
    if (!captured) return fail(captured.error());
    return frame::json(captured->snapshot);
  });
}

}  // namespace desktop::bodies
