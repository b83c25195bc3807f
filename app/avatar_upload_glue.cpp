/*
 * Connects the uploads client's signals to the menu, the status line and the settings, and runs
 * two coroutines on the scheduler. One turns the VRM file of a wanted thumbnail into a PNG and
 * gives it back to the uploads client; the other leads from the sign-in check through the file
 * dialog to the menu's upload dialog. Fetched lists come back through the ready signals, and their
 * names are stored on the way to the menu. The picking flag keeps a second file dialog from
 * opening beside the first, and the dialog object, once looked up, is reused.
 */
#include "app/avatar_upload_glue.h"

#include "app/account_shell.h"
#include "app/menu_port.h"
#include "app/status_line.h"
#include "avatar/avatar_repo.h"
#include "control/control_plane_client.h"
#include "persistence/app_settings.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/file_dialog/file_dialog.h"
#include "platform/vrm/vrm_importer.h"

namespace vq {

AvatarUploadGlue::AvatarUploadGlue(Context context)
    : _c(std::move(context)), _uploads(_c.scheduler, _c.http), _thumbnailer(_c.renderer) {
    _connections.push_back(_uploads.mine_ready.connect([this](const auto& e) { on_mine_avatars(e); }));
    _connections.push_back(
        _uploads.community_ready.connect([this](const auto& e) { on_community_avatars(e); }));
    _connections.push_back(
        _uploads.tags_ready.connect([this](const auto& tags) { _c.menu.set_avatar_tags(tags); }));
    _connections.push_back(
        _uploads.upload_status.connect([this](const std::string& text) { _c.status.set(text); }));
    _connections.push_back(_uploads.upload_finished.connect(
        [this](bool ok, const std::string& status, const std::string& detail) {
            // Failure is tested first, so the status is compared just for an upload that went
            // through; the detail text is used for failures alone.
            if (!ok)
                _c.status.set(strf("upload failed: %s", detail.c_str()));
            else if (status == AvatarUploads::STATUS_APPROVED)
                _c.status.set("avatar ready — those bytes were already vetted");
            else
                _c.status.set("upload received — being checked (you can keep playing)");
        }));
    _connections.push_back(_uploads.avatar_approved.connect(
        [this](const std::string& sha, const std::string& url, const std::string& name, bool auto_switch) {
            on_avatar_approved(sha, url, name, auto_switch);
        }));
    _connections.push_back(_uploads.thumb_wanted.connect(
        [this](const std::string& sha, const std::string& url, const std::string& ticket,
               const std::string& path) { on_thumb_wanted(sha, url, ticket, path); }));
}

AvatarUploadGlue::~AvatarUploadGlue() = default;

void AvatarUploadGlue::setup(ControlPlaneClient* control) {
    // Cut before anything else, so that events of the previous client start no more fetches. With
    // a null client the connection stays cut, and the uploads client is still handed the null.
    _avatar_status.disconnect();
    _uploads.setup(control);
    if (!control) return;
    _avatar_status = control->server_event.connect([this](const std::string& op, const Json&) {
        if (op == control_wire::event::AVATAR_STATUS) _uploads.fetch_mine();
    });
    _uploads.fetch_mine();
}

void AvatarUploadGlue::_remember_names(const std::vector<AvatarUploads::Entry>& entries) {
    // An entry without a CDN URL is skipped, because the name is remembered for that URL.
    for (const AvatarUploads::Entry& e : entries)
        if (!e.cdn_url.empty()) _c.settings.remember_avatar_name(e.cdn_url, e.name);
}

void AvatarUploadGlue::on_mine_avatars(const std::vector<AvatarUploads::Entry>& entries) {
    _c.menu.set_my_avatars(entries);
    _remember_names(entries);
}

void AvatarUploadGlue::on_community_avatars(const std::vector<AvatarUploads::Entry>& entries) {
    _c.menu.set_community_avatars(entries);
    _remember_names(entries);
}

void AvatarUploadGlue::on_avatar_approved(const std::string&, const std::string& cdn_url,
                                          const std::string& display, bool auto_switch) {
    // Without a URL there is nothing to name or wear, so the approval ends here with no status
    // text and no fetch.
    if (cdn_url.empty()) return;
    // Stored before the switch below, so that the settings already know the name when
    // select_avatar runs.
    _c.settings.remember_avatar_name(cdn_url, display);
    if (auto_switch) {
        _c.status.set(strf("avatar \"%s\" approved — switching to it", display.c_str()));
        if (_c.select_avatar) _c.select_avatar(cdn_url);
    } else {
        _c.status.set(strf("avatar \"%s\" approved — it's in Avatars > Mine", display.c_str()));
    }
    // Fetches the community list alone; the user's own list is fetched again by the avatar_status
    // handler in setup.
    _uploads.fetch_community();
}

void AvatarUploadGlue::on_thumb_wanted(const std::string& sha256, const std::string& thumb_url,
                                       const std::string& ticket, const std::string& path) {
    _c.scheduler.spawn(thumbnail_async(sha256, thumb_url, ticket, path));
}

// Takes its strings by value: the signal's arguments are references that may be gone once the
// coroutine has suspended.
Task<void> AvatarUploadGlue::thumbnail_async(std::string sha256, std::string thumb_url, std::string ticket,
                                             std::string path) {
    VrmImportResult imported;
    if (AvatarRepo* repo = _c.repo ? _c.repo() : nullptr) {
        imported = co_await repo->import_file(path);
    } else {
        // With no repository the import still runs off this thread, as a job that holds its own
        // copy of the path.
        auto job = [path] { return import_vrm_file(path); };
        imported = co_await run_task(std::move(job));
    }
    // ok() comes first because the model is read right after it. A failed import or a model
    // without a scene ends the task quietly, and no thumbnail is sent.
    if (!imported.ok() || !imported.model->scene) co_return;
    // The scene is moved out to the thumbnailer, so the imported model has none from here on.
    std::string png = co_await _thumbnailer.snapshot(std::move(imported.model->scene));
    if (png.empty()) co_return;
    log_info(
        strf("[varquel] thumbnail rendered for %s (%d B)", sha256.substr(0, 12).c_str(), int(png.size())));
    _uploads.upload_thumb(thumb_url, ticket, png);
}

void AvatarUploadGlue::on_upload_pick() {
    _c.scheduler.spawn(pick_async());
}

Task<void> AvatarUploadGlue::pick_async() {
    if (_picking) co_return;
    AccountShell* account = _c.account ? _c.account() : nullptr;
    if (!account) {
        // No control plane yet: nobody is signed in.
        _c.menu.show_signup_prompt(SIGN_IN_PROMPT);
        co_return;
    }
    // Awaited before the pick is marked: a teardown during the check ends this task with the account.
    bool standing = co_await account->check_standing(SIGN_IN_PROMPT);
    // Tested again after the wait: two presses can both pass the first test, since the flag is not
    // yet set while the standing is checked. The first to resume sets it, and the second leaves
    // here.
    if (!standing || _picking) co_return;
    _picking = true;
    if (!_dialog_looked_up && _c.make_file_dialog) {
        // Finding the chooser asks the session bus, which may take a moment: off the main thread.
        auto job = [make = _c.make_file_dialog] { return make(); };
        // The job holds a copy of the factory instead of this object, so the worker thread touches
        // no member; the result is stored after the await.
        std::unique_ptr<FileDialog> found = co_await run_task(std::move(job));
        _dialog = std::move(found);
    }
    // Set even when the lookup gave no dialog, so later picks go straight to the message below
    // instead of searching again.
    _dialog_looked_up = true;
    if (!_dialog) {
        _picking = false;
        _c.status.set("no file picker on this platform");
        co_return;
    }
    FilePickRequest request{PICK_TITLE, "VRM avatars", {"*.vrm"}};
    std::string path = co_await _dialog->pick_file(std::move(request));
    // Cleared as soon as the dialog answers, so a new pick can start while the upload dialog
    // shows. An empty path means the user cancelled: focus is still reclaimed, but no upload
    // dialog opens.
    _picking = false;
    log_info("[varquel] file picker returned: " + (path.empty() ? std::string("(cancelled)") : path));
    if (_c.reclaim_focus) _c.reclaim_focus();
    if (!path.empty()) _c.menu.show_upload_dialog(path);
}

}  // namespace vq
