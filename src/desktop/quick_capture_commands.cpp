// The quick-capture switch as the settings page reaches it.
#include "desktop/bodies.h"
#include "desktop/frame.h"
#include "desktop/quick_capture.h"

namespace desktop::bodies {

Reply quick_capture_status(Shell& shell, const Arguments&) { return frame::answer(quick_capture::status(shell)); }

Reply set_quick_capture_enabled(Shell& shell, const Arguments& args) {
  auto enabled = args.get<bool>("enabled");
  if (!enabled) return frame::fail(enabled.error());
  return frame::answer(quick_capture::save(shell, *enabled));
}

}  // namespace desktop::bodies
