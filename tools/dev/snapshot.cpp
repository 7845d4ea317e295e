// Subcommands for the snapshot, its validation and the records it carries.
#include "ai/config.h"
#include "cloud/session.h"
#include "domain/capture_request.h"
#include "domain/snapshot.h"
#include "harness.h"

namespace {

// Sets up named readers for four record types and commands that validate a snapshot, an AI config
// or a cloud session. A validating command parses standard input into the type, passes the value
// to that type's own validate and lets ok_or turn the outcome into "ok" or an error. Malformed
// text and a broken rule both end as an error string, so they differ only in the message. One more
// command prints the default config and takes no input.
const dev::RecordReader<domain::Snapshot> snapshot("Snapshot");
const dev::RecordReader<ai::AiConfig> ai_config("AiConfig");
const dev::RecordReader<domain::CaptureRequest> capture_request("CaptureRequest");

// CloudSession has no text reader of its own in the program (the vault reads
// it from bytes); the harness reads it the same way.
const dev::RecordReader<cloud::CloudSession> cloud_session("CloudSession");

dev::Result ok_or(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return "ok";
}

// stdin: a snapshot, optionally wrapped as {"snapshot": …, "cloudSession": …}
// so that the in-memory cloud session can be validated too.
dev::Result validate(const dev::Args&, std::string_view input) {
  auto value = base::json::parse(input);
  if (!value) return std::unexpected(value.error());
  domain::Snapshot s;
  // An object with a "snapshot" key counts as the wrapper; anything else is read whole as a
  // snapshot. The is_object test comes first so that contains is asked only of an object.
  if (value->is_object() && value->contains("snapshot")) {
    auto read = base::json::from_value<domain::Snapshot>((*value)["snapshot"]);
    if (!read) return std::unexpected(read.error());
    s = std::move(*read);
    // The session is put into the snapshot before validate runs, so both are checked together.
    // Without the key, the snapshot stays as it was read.
    if (value->contains("cloudSession")) {
      auto session = base::json::from_value<cloud::CloudSession>((*value)["cloudSession"]);
      if (!session) return std::unexpected(session.error());
      s.cloud_session = std::move(*session);
    }
  } else {
    auto read = base::json::from_text<domain::Snapshot>(input);
    if (!read) return std::unexpected(read.error());
    s = std::move(*read);
  }
  return ok_or(domain::Snapshot::validate(s));
}

const dev::Command validate_cmd("validate", "validate  (stdin: snapshot, or {snapshot, cloudSession})", validate);

const dev::Command aiconfig_cmd("aiconfig-validate", "aiconfig-validate  (stdin: AiConfig)",
                                [](const dev::Args&, std::string_view input) -> dev::Result {
                                  auto c = base::json::from_text<ai::AiConfig>(input);
                                  if (!c) return std::unexpected(c.error());
                                  return ok_or(ai::AiConfig::validate(*c));
                                });

// The usage must end in exactly "(no input)": main compares that suffix, and with other wording it
// would wait for standard input to close before running this.
const dev::Command aiconfig_default_cmd("aiconfig-default", "aiconfig-default  (no input)",
                                        [](const dev::Args&, std::string_view) -> dev::Result {
                                          return base::json::to_compact(ai::AiConfig::default_());
                                        });

const dev::Command session_cmd("session-validate", "session-validate  (stdin: CloudSession)",
                               [](const dev::Args&, std::string_view input) -> dev::Result {
                                 auto s = base::json::from_text<cloud::CloudSession>(input);
                                 if (!s) return std::unexpected(s.error());
                                 return ok_or(cloud::CloudSession::validate(*s));
                               });

}  // namespace
