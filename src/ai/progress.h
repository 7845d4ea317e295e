// The progress of a model download, as the page shows it: the model
// runtime's pull and the speech-model download report it, the shell sends
// it to the page as an event ("nivar-model-progress", "nivar-voice-progress").
// The program writes it and never reads it back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json_record.h"

namespace ai {

struct ModelProgress {
  std::string stage;            // the text shown to the user
  std::uint64_t completed = 0;  // 0 where the figure is missing
  std::uint64_t total = 0;      // 0 where the figure is missing
};

// Called on the downloading thread, once per report, in order.
using ProgressCallback = std::function<void(ModelProgress)>;

}  // namespace ai

namespace base::json {

// One compact object with the keys "stage", "completed", "total" in that order.
template <>
struct Schema<ai::ModelProgress> {
  using R = ai::ModelProgress;
  static constexpr std::string_view name = "ModelProgress";
  static constexpr auto fields = std::tuple{
      field("stage", &R::stage, Presence::required),
      field("completed", &R::completed, Presence::required),
      field("total", &R::total, Presence::required),
  };
};

}  // namespace base::json
