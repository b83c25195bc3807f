// The avatar upload dialog: for a VRM file the user picked, a name (proposed from the file name) and
// whether to share the avatar and switch to it once it passes the check, with a warning about what
// uploading means. "Upload" raises avatar_upload_requested; "Cancel" only closes. It lives in the
// menu's upload overlay, whose visibility is the dialog's. Main thread only.
#pragma once

#include <string>

#include "menu/menu_widgets.h"

namespace vq {

class UploadDialog {
public:
    static constexpr int NAME_MAX_CHARS = 64;
    static constexpr const char* DEFAULT_NAME = "My avatar";

    // Builds the dialog's controls into `box`, the centred box of the overlay `layer`.
    UploadDialog(MenuContext& ctx, Widget& layer, Box& box);

    // Opens the dialog for the picked file at `path` (a file path or a platform content reference).
    void show(const std::string& path);
    bool visible() const { return _layer.visible(); }
    const std::string& path() const { return _path; }

    // The name proposed for a picked file: its file name without extension, underscores as spaces,
    // trimmed; nothing for a content reference.
    static std::string proposed_name(const std::string& path);

private:
    void _upload();

    MenuContext& _ctx;
    Widget& _layer;
    std::string _path;
    Label* _file = nullptr;
    TextField* _name = nullptr;
    CheckBox* _share = nullptr;
    CheckBox* _switch = nullptr;
};

}  // namespace vq
