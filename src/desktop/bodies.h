// The bodies of the desktop commands, as the table (table.cpp) binds them.
// Internal to the shell library: the page reaches them only by name through
// `dispatch` (desktop/commands.h), and their behaviour is told there and in
// the headers of the areas they call.
#pragma once

#include "desktop/commands.h"

namespace desktop::bodies {

#define VELLAMOR_COMMAND(name) Reply name(Shell& shell, const Arguments& args);

// The vault's life cycle and the whole snapshot (vault_commands.cpp).
VELLAMOR_COMMAND(vault_status)
VELLAMOR_COMMAND(set_idle_minutes)
VELLAMOR_COMMAND(initialize_vault)
VELLAMOR_COMMAND(unlock_vault)
VELLAMOR_COMMAND(lock_vault)
VELLAMOR_COMMAND(set_device_unlock)
VELLAMOR_COMMAND(unlock_device)
VELLAMOR_COMMAND(load_snapshot)
VELLAMOR_COMMAND(save_snapshot)
VELLAMOR_COMMAND(search_snapshot)
VELLAMOR_COMMAND(impact_lookup)
VELLAMOR_COMMAND(sync_disconnect)
// The portable file, the backup, the website capture (portable_commands.cpp).
VELLAMOR_COMMAND(import_nivar_json)
VELLAMOR_COMMAND(preview_nivar_json)
VELLAMOR_COMMAND(export_redacted)
VELLAMOR_COMMAND(export_backup)
VELLAMOR_COMMAND(import_backup)
VELLAMOR_COMMAND(capture_website_account)
// Captures and proposals (capture_commands.cpp).
VELLAMOR_COMMAND(begin_text_capture)
VELLAMOR_COMMAND(stage_proposal)
VELLAMOR_COMMAND(confirm_proposal)
VELLAMOR_COMMAND(undo_proposal)
VELLAMOR_COMMAND(revise_proposal)
VELLAMOR_COMMAND(dismiss_capture)
VELLAMOR_COMMAND(save_ai_config)
VELLAMOR_COMMAND(read_capture_clipboard)
// Small platform actions (platform_commands.cpp).
VELLAMOR_COMMAND(open_vaultwarden)
VELLAMOR_COMMAND(open_voice_prerequisite)
VELLAMOR_COMMAND(cancel_voice_transcription)
VELLAMOR_COMMAND(cloud_open_payment)
VELLAMOR_COMMAND(web_open)
// The vendor cloud: sign-in, account, web pages (cloud_commands.cpp).
VELLAMOR_COMMAND(cloud_status)
VELLAMOR_COMMAND(cloud_device_start)
VELLAMOR_COMMAND(cloud_device_poll)
VELLAMOR_COMMAND(cloud_logout)
VELLAMOR_COMMAND(cloud_request)
VELLAMOR_COMMAND(cloud_open)
// The quick-capture switch (quick_capture_commands.cpp).
VELLAMOR_COMMAND(quick_capture_status)
VELLAMOR_COMMAND(set_quick_capture_enabled)
// The model commands, background (model_commands.cpp).
VELLAMOR_COMMAND(ai_health)
VELLAMOR_COMMAND(ai_chat)
VELLAMOR_COMMAND(prepare_local_model)
VELLAMOR_COMMAND(warm_local_model)
// The file dialogs, background (file_commands.cpp).
VELLAMOR_COMMAND(save_export_file)
VELLAMOR_COMMAND(read_import_file)
// The speech commands (voice_commands.cpp); the status is synchronous.
VELLAMOR_COMMAND(voice_status)
VELLAMOR_COMMAND(prepare_voice_model)
VELLAMOR_COMMAND(transcribe_voice)
// The sync commands, background (sync_commands.cpp).
VELLAMOR_COMMAND(sync_status)
VELLAMOR_COMMAND(sync_configure)
VELLAMOR_COMMAND(sync_run)
VELLAMOR_COMMAND(sync_adopt)
VELLAMOR_COMMAND(sync_server_start)
VELLAMOR_COMMAND(sync_server_poll)

#undef VELLAMOR_COMMAND

}  // namespace desktop::bodies
