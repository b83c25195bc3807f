// AvatarUploadGlue: the shell's side of avatar uploads. It owns the uploads client and the
// thumbnail renderer, feeds the user's and the community's uploads to the menu (remembering their
// names), tells the user when an upload is approved and switches to it when they asked for that,
// renders and sends the thumbnail the upload gate asks for, and lets the user pick a VRM file
// through the platform's file dialog. Created with the menu and kept for the run; the shell gives
// it each control-plane client. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "avatar/avatar_thumbnailer.h"
#include "avatar/avatar_uploads.h"
#include "platform/core/signal.h"
#include "platform/core/task.h"

namespace vq {

class AccountShell;
class AppSettings;
class AvatarRepo;
class ControlPlaneClient;
class FileDialog;
class HttpClient;
class MenuPort;
class Renderer;
class StatusLine;

class AvatarUploadGlue : public Guarded {
public:
    static constexpr const char* SIGN_IN_PROMPT = "Sign in to import avatars";
    static constexpr const char* PICK_TITLE = "Choose a VRM avatar";

    struct Context {
        Scheduler& scheduler;
        HttpClient& http;
        Renderer* renderer;  // null: no thumbnails can be drawn
        StatusLine& status;
        AppSettings& settings;
        MenuPort& menu;
        // The repository whose imports the thumbnail's import takes turns with; may be null.
        std::function<AvatarRepo*()> repo;
        std::function<AccountShell*()> account;
        // Wears the avatar as if the user had picked it.
        std::function<void(const std::string& url)> select_avatar;
        // The file dialog of this platform, made on first use (on a worker thread); null when there
        // is none.
        std::function<std::unique_ptr<FileDialog>()> make_file_dialog;
        // After a dialog closes: gives the headset's focus back to the application.
        std::function<void()> reclaim_focus;
    };

    explicit AvatarUploadGlue(Context context);
    ~AvatarUploadGlue();

    AvatarUploads& uploads() { return _uploads; }
    AvatarThumbnailer& thumbnailer() { return _thumbnailer; }

    // Every control-plane (re)build, once it is up: sets the uploads client up and fetches the
    // user's list, and fetches it again on each avatar_status event. Null on teardown.
    void setup(ControlPlaneClient* control);

    void on_mine_avatars(const std::vector<AvatarUploads::Entry>& entries);
    void on_community_avatars(const std::vector<AvatarUploads::Entry>& entries);
    void on_avatar_approved(const std::string& sha256, const std::string& cdn_url, const std::string& display,
                            bool auto_switch);
    void on_thumb_wanted(const std::string& sha256, const std::string& thumb_url, const std::string& ticket,
                         const std::string& path);
    // The menu's Upload button: a file dialog, then the upload dialog for the chosen file.
    void on_upload_pick();
    Task<void> pick_async();
    Task<void> thumbnail_async(std::string sha256, std::string thumb_url, std::string ticket,
                               std::string path);

    bool picking() const { return _picking; }

private:
    void _remember_names(const std::vector<AvatarUploads::Entry>& entries);

    Context _c;
    AvatarUploads _uploads;
    AvatarThumbnailer _thumbnailer;
    std::unique_ptr<FileDialog> _dialog;
    bool _dialog_looked_up = false;
    bool _picking = false;
    std::vector<Connection> _connections;
    Connection _avatar_status;
};

}  // namespace vq
