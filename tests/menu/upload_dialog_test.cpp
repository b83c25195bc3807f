/*
 * These tests drive the avatar upload dialog through the menu: a path goes in through
 * show_upload_dialog, the drawn controls are read and pressed, and the event log shows what the
 * dialog hands on. The fixture watches avatar_upload_requested, so one line in the log stands for
 * one requested upload with its path, name, share flag and switch flag. The lookup helpers search
 * the live widgets at each call. The last test moves the same box to a separate canvas and expects
 * the same event from it.
 */
#include <gtest/gtest.h>

#include "menu/upload_dialog.h"
#include "platform/core/text.h"
#include "tests/menu/menu_fixture.h"

namespace vq {

namespace {

class UploadDialogTest : public MenuTest {
protected:
    // A fatal failure in the base SetUp returns only from that function, so this one has to ask
    // for it before it dereferences the menu.
    void SetUp() override {
        MenuTest::SetUp();
        if (HasFatalFailure()) return;
        log.watch(menu->events.avatar_upload_requested, "avatar_upload_requested");
    }
    CheckBox* check(const std::string& text) {
        return first<CheckBox>([&](CheckBox& c) { return c.text() == text; }, false);
    }
    // The dialog's name field: the one in the row titled "Name".
    TextField* name_field() {
        // The title label and the text field share a parent row, so the search starts at that
        // parent and cannot return a field from another row. Without the title the result is null,
        // which callers assert on before using it.
        Label* title = label("Name");
        if (!title) return nullptr;
        return find_control<TextField>(*title->parent(), [](const TextField&) { return true; });
    }
    CheckBox* share() { return check("Share with everyone (shows in Community)"); }
    CheckBox* switch_to() { return check("Switch to it when it's ready"); }
};

TEST_F(UploadDialogTest, APickedFileGetsItsNameProposedAndUploadsWithTheChosenOptions) {
    EXPECT_FALSE(menu->upload_dialog_visible());
    // The space after the last slash belongs to the file name. The file label keeps it, while the
    // proposed name loses it along with the extension and has its underscores turned into spaces,
    // giving "Cool Robot v2".
    menu->show_upload_dialog("/sdcard/Download/ Cool_Robot_v2.vrm");
    draw();
    ASSERT_TRUE(menu->upload_dialog_visible());
    EXPECT_TRUE(label("Upload avatar", true));
    EXPECT_TRUE(label(" Cool_Robot_v2.vrm", true));
    ASSERT_TRUE(name_field());
    EXPECT_EQ(name_field()->text(), "Cool Robot v2");
    EXPECT_FALSE(share()->checked());
    EXPECT_TRUE(switch_to()->checked());
    EXPECT_TRUE(log.lines.empty()) << "setting the check boxes raises nothing";

    // The spaces around "Bolt" are gone in the event. Both boxes are flipped from their starting
    // false and true, so swapped or ignored flags would show in the logged "true, false".
    type_into(*name_field(), "  Bolt  ");
    press(share());
    press(switch_to());
    press("Upload");
    EXPECT_FALSE(menu->upload_dialog_visible());
    EXPECT_EQ(log.joined(),
              "avatar_upload_requested(/sdcard/Download/ Cool_Robot_v2.vrm, Bolt, true, false)");

    // Opened again, the options start over; an emptied name uploads as "My avatar".
    log.clear();
    menu->show_upload_dialog("/home/u/x.vrm");
    draw();
    EXPECT_FALSE(share()->checked());
    EXPECT_TRUE(switch_to()->checked());
    type_into(*name_field(), "   ");
    press("Upload");
    EXPECT_EQ(log.joined(), "avatar_upload_requested(/home/u/x.vrm, My avatar, false, true)");

    // Cancel only closes.
    log.clear();
    menu->show_upload_dialog("/home/u/x.vrm");
    press("Cancel");
    EXPECT_FALSE(menu->upload_dialog_visible());
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(UploadDialogTest, ContentReferencesAndLongNames) {
    // The last part of a content reference is an opaque id, not a file name, so the label shows a
    // fixed text and the name field falls back to "My avatar".
    menu->show_upload_dialog("content://com.android.providers.downloads/document/msf%3A31");
    draw();
    EXPECT_TRUE(label("picked file", true));
    EXPECT_EQ(name_field()->text(), "My avatar");

    const std::string stem(100, 'n');
    menu->show_upload_dialog("/data/" + stem + ".vrm");
    draw();
    EXPECT_EQ(name_field()->text(), stem.substr(0, 64));
    // The file label is cut to the box, with an ellipsis.
    Label* file = first<Label>([](Label& l) { return l.text().rfind("nnn", 0) == 0; });
    ASSERT_TRUE(file);
    // The ellipsis takes three bytes in UTF-8, so the last three bytes of the label are exactly
    // that one character.
    EXPECT_EQ(file->text().substr(file->text().size() - 3), "…");
    EXPECT_LE(UiCanvas::text_size(16, file->text()).x, 620.0f - 48.0f);
    // Typing cannot make the name longer than 64 characters.
    type_into(*name_field(), stem);
    EXPECT_EQ(name_field()->text(), stem.substr(0, 64));

    // Only the last extension is dropped, so "My_Avatar.v1.vrm" keeps ".v1", and a backslash ends
    // a folder just as a slash does. An empty result means there is no usable name; for a content
    // reference the dialog then shows "My avatar".
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/a/b/My_Avatar.v1.vrm", "My Avatar.v1"},
        {"C:\\Users\\u\\__odd__.vrm", "odd"},
        {"/a/.vrm", ".vrm"},
        {"/a/___.vrm", ""},
        {"content://x/My_file.vrm", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(UploadDialog::proposed_name(c.path), c.name) << c.path;
}

// On a headset the dialog's box leaves for a panel of its own, where it fits and answers.
TEST_F(UploadDialogTest, TheBoxWorksOnItsOwnPanel) {
    menu->show_upload_dialog("/home/u/Fox.vrm");
    draw();
    auto layers = menu->detach_float_layers();
    ASSERT_EQ(layers[0].name, "upload");
    EXPECT_TRUE(layers[0].overlay->visible());
    auto panel = UiCanvas::create(renderer(), int(layers[0].px.x), int(layers[0].px.y));
    ASSERT_TRUE(panel);
    // The panel takes ownership of the control here, so the raw pointer is kept to find it again
    // when it has to be handed back.
    Widget* wrapper = panel->root().add_child(std::move(layers[0].control));
    wrapper->set_expand(true);
    panel->redraw_if_dirty();
    const UiRect box = layers[0].panel_control->rect();
    EXPECT_GE(box.size.x, 620.0f);
    EXPECT_GE(box.pos.x, 0.0f);
    EXPECT_GE(box.pos.y, 0.0f);
    EXPECT_LE(box.pos.x + box.size.x, layers[0].px.x);
    EXPECT_LE(box.pos.y + box.size.y, layers[0].px.y);
    Button* upload =
        find_control<Button>(panel->root(), [](const Button& b) { return b.text() == "Upload"; });
    ASSERT_TRUE(upload);
    // The button calls carry no position, so the pointer must be over Upload before the press.
    panel->pointer_move(centre(*upload));
    panel->redraw_if_dirty();
    panel->pointer_button(true);
    panel->pointer_button(false);
    panel->redraw_if_dirty();
    EXPECT_EQ(log.joined(), "avatar_upload_requested(/home/u/Fox.vrm, Fox, false, true)");
    EXPECT_FALSE(layers[0].overlay->visible());
    // The control goes back into its layer before the layers return to the menu; otherwise the
    // menu would get an empty layer and the box would die with the panel.
    layers[0].control = panel->root().remove_child(wrapper);
    menu->reattach_float_layers(std::move(layers));
}

}  // namespace

}  // namespace vq
