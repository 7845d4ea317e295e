// Subcommands for the memory's records and helpers.
#include "domain/records.h"
#include "harness.h"

namespace {

const dev::RecordReader<domain::Entity> entity("Entity");
const dev::RecordReader<domain::Field> field("Field");
const dev::RecordReader<domain::SourceOfTruth> source_of_truth("SourceOfTruth");
const dev::RecordReader<domain::Relation> relation("Relation");
const dev::RecordReader<domain::Event> event("Event");

// Input: a JSON array of two values; prints true when they are equal as
// record values (1 and 1.0 differ).
dev::Result equal(const dev::Args&, std::string_view input) {
  auto v = base::json::parse(input);
  if (!v) return std::unexpected(v.error());
  if (!v->is_array() || v->size() != 2) return std::unexpected("expected an array of two values");
  return base::json::equal((*v)[0], (*v)[1]) ? "true" : "false";
}

const dev::Command equal_cmd("equal", "equal  (stdin: [a, b])", equal);
const dev::Command now_cmd("now", "now  (no input)", [](const dev::Args&, std::string_view) -> dev::Result {
  return domain::now();
});
const dev::Command id_cmd("id", "id  (no input)", [](const dev::Args&, std::string_view) -> dev::Result {
  return domain::id();
});

}  // namespace
