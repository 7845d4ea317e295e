// The sync commands: the status, the settings, a sync pass, adopting the
// remote vault and the self-hosted server's device login.
//
// Each holds the vault lock for its whole sync operation, network transfers
// included: a pass must not see the vault change under it. Other commands
// that need the vault wait meanwhile; the window stays free because its
// synchronous commands run on the command thread (desktop/command_thread.h).
// The arguments reach the sync operations unchanged: they judge them.
#include <optional>
#include <string>
#include <utility>

#include "base/secret.h"
#include "base/secret_json.h"
#include "desktop/bodies.h"
#include "desktop/frame.h"
#include "sync/configure.h"
#include "sync/device_login.h"
#include "sync/pass.h"
#include "sync/state.h"

namespace desktop::bodies {

using frame::fail;
namespace sync = vellamor::sync;

Reply sync_status(Shell& shell, const Arguments&) {
  return frame::with_vault(shell, [](vault::VaultService& vault) { return frame::answer(sync::status(vault)); });
}

Reply sync_configure(Shell& shell, const Arguments& args) {
  auto config = args.get<sync::Config>("config");
  if (!config) return fail(config.error());
  return frame::with_vault(shell, [&](vault::VaultService& vault) {
    return frame::answer(sync::configure(vault, std::move(*config)));
  });
}

Reply sync_run(Shell& shell, const Arguments& args) {
  auto strategy = args.get<std::optional<std::string>>("strategy");
  if (!strategy) return fail(strategy.error());
  return frame::with_vault(shell, [&](vault::VaultService& vault) { return frame::answer(sync::run(vault, *strategy)); });
}

Reply sync_adopt(Shell& shell, const Arguments& args) {
  auto password = args.get<base::SecretString>("password");
  if (!password) return fail(password.error());
  return frame::with_vault(shell, [&](vault::VaultService& vault) {
    return frame::answer(sync::adopt(vault, password->view()));
  });
}

Reply sync_server_start(Shell& shell, const Arguments& args) {
  auto url = args.get<std::string>("url");
  if (!url) return fail(url.error());
  // No vault: the login can start while a pass holds it, or while locked.
  auto login = sync::server_start(*url);
  if (!login) return fail(login.error());
  if (login->verification_url.empty()) return fail("授权地址缺失");
  // Not waited for: the user approves in the browser while the page polls.
  if (!shell.platform.open_url(login->verification_url, false)) return fail("无法打开系统浏览器");
  return frame::json(*login);
}

Reply sync_server_poll(Shell& shell, const Arguments& args) {
  auto url = args.get<std::string>("url");
  if (!url) return fail(url.error());
  auto device_code = args.get<base::SecretString>("deviceCode");
  if (!device_code) return fail(device_code.error());
  auto automatic = args.get<bool>("automatic");
  if (!automatic) return fail(automatic.error());
  return frame::with_vault(shell, [&](vault::VaultService& vault) {
    return frame::answer(sync::server_poll(vault, *url, device_code->view(), *automatic));
  });
}

}  // namespace desktop::bodies
