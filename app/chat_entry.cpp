/*
 * Builds a keyboard over a hidden text field, gives it a host that suits the renderer and the
 * headset, and sends the text when the keyboard closes. Opening builds on demand, and closing
 * comes back through the keyboard's own closed signal, so sending happens in one place. The
 * keyboard and field pointers own nothing: they point into the panel or the bare keyboard and are
 * cleared with it. On a flat screen the last known window size decides the canvas size and the
 * layer's scale.
 */
#include "app/chat_entry.h"

#include <algorithm>
#include <cmath>

#include "app/chat_link.h"
#include "platform/audio/audio_mixer.h"
#include "platform/audio/audio_player.h"
#include "platform/audio/audio_stream_wav.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/render/display.h"
#include "platform/scene/camera_3d.h"
#include "platform/ui/widgets.h"
#include "messages/app_messages.h"
#include "world_ui/virtual_keyboard.h"
#include "world_ui/xr_ui_panel.h"

namespace vq {

namespace {

// A packaged sound is preferred; if it is absent or doesn't load, the keyboard's own samples are
// used. Dividing by 32767 turns 16-bit values into floats, so 32767 becomes 1.0 and 16384 about
// 0.5.
std::shared_ptr<AudioStreamWav> click_sound() {
    const std::string packaged = path_join(path_join(resource_dir(), "media"), "key_click.wav");
    if (file_exists(packaged))
        if (auto wav = AudioStreamWav::load(packaged)) return wav;
    std::vector<float> samples;
    for (int16_t s : VirtualKeyboard::click_samples()) samples.push_back(float(s) / 32767.0f);
    return AudioStreamWav::from_samples(std::move(samples), 1, VirtualKeyboard::CLICK_RATE);
}

}  // namespace

ChatEntry::ChatEntry(Context context) : _c(std::move(context)) {}

ChatEntry::~ChatEntry() {
    drop();
}

void ChatEntry::play_click() {
    if (!_c.mixer) return;
    if (!_click) {
        _click = _c.mixer->create_player();
        _click->set_stream(click_sound());
        _click->set_volume_db(CLICK_DB);
    }
    // Up to 6 percent below or above the normal pitch. The generator has a fixed seed, so the
    // sequence is the same on each run.
    _click->set_pitch_scale(std::uniform_real_distribution<float>(0.94f, 1.06f)(_pitch_rng));
    _click->play();
}

void ChatEntry::ensure() {
    if (_kb) return;
    const char* host = !_c.renderer ? "bare" : _c.xr ? "xr-quad" : "flat-canvas";
    log_info(strf("[varquel] chat kb build (host=%s)", host));
    auto kb = std::make_unique<VirtualKeyboard>("ChatKeyboard");
    _kb = kb.get();
    _field = _kb->make_child<TextField>("ChatField");
    _field->set_max_length(int(CHAT_MAX_CHARS));
    _field->set_fixed_size(Vec2(10.0f));
    _kb->hook(_field);
    _closed = _kb->closed.connect([this](TextField*) { _on_closed(); });
    _kb->play_click = [this] { play_click(); };
    if (!_c.renderer) {
        _bare = std::move(kb);
        return;
    }
    auto panel = std::make_unique<XRUiPanel>("ChatKeyboardPanel");
    const glm::ivec2 px = _c.xr ? glm::ivec2(KB_W_PX, KB_H_PX) : _flat_px();
    if (!panel->setup(*_c.renderer, std::move(kb), px)) {
        // The keyboard was moved into setup, so these pointers must not outlive the failed panel.
        // With _kb null again, the next open tries to build once more.
        _kb = nullptr;
        _field = nullptr;
        _closed.disconnect();
        return;
    }
    panel->hide();
    if (_c.xr) {
        _panel = _c.world.add_child(std::move(panel));
        _panel->set_render_priority(XR_RENDER_PRIORITY);
        return;
    }
    _panel = _c.flat_camera.add_child(std::move(panel));
    _panel->set_render_priority(FLAT_RENDER_PRIORITY);
    _panel->set_drawn_over_everything(true);
    // The window size may have arrived before there was a panel; it was stored then and is applied
    // now.
    _fit_flat();
}

void ChatEntry::drop() {
    // Cut first, so that tearing down an open keyboard can't send half-typed text. The panel
    // belongs to its parent node and is deleted through it.
    _closed.disconnect();
    if (_panel && _panel->parent()) _panel->parent()->delete_child(_panel);
    _panel = nullptr;
    _bare.reset();
    _kb = nullptr;
    _field = nullptr;
}

bool ChatEntry::visible() const {
    return _kb && _kb->visible();
}

void ChatEntry::open(const Transform& head) {
    log_info(strf("[varquel] chat entry summoned (kb built=%s)", _kb ? "true" : "false"));
    ensure();
    if (!_kb) return;
    if (_panel) {
        _panel->show();
        if (_c.xr) _panel->place_in_front(head, KB_DIST_M);
    }
    _kb->open(_field);
    _field->grab_focus();
}

void ChatEntry::close() {
    if (_kb) _kb->close();
}

bool ChatEntry::handle_input(const InputEvent& event) {
    using T = InputEvent::Type;
    if (!visible() || (event.type != T::KEY_DOWN && event.type != T::KEY_UP && event.type != T::TEXT))
        return false;
    // The keyboard sees the event first, and what it leaves goes to the panel. The event counts as
    // taken either way, so typing doesn't also trigger the caller's shortcuts.
    if (_kb->handle_key(event)) return true;
    if (_panel) _panel->push_key_event(event);
    return true;
}

void ChatEntry::_on_closed() {
    if (_panel) _panel->hide();
    const std::string text = chat_clean(_field->text());
    // Emptied after the text is copied and before it is sent, so the next opening starts blank
    // even when nothing is sent.
    _field->set_text_and_caret("", 0);
    if (text.empty()) return;  // closing without text abandons the entry
    _c.chat.send(text);
}

glm::ivec2 ChatEntry::_flat_px() const {
    if (_window.x <= 0 || _window.y <= 0) return glm::ivec2(KB_W_PX, KB_H_PX);
    // A window of 380 by 560 gives s = 0.5 and a canvas of 760 by 1120, on which the keyboard
    // fits. A larger window gives s = 1 and a canvas of its own size. The floor of 0.05 limits the
    // enlargement to 20 times.
    const float s = std::min({1.0f, _window.x / float(KB_W_PX), _window.y / float(KB_H_PX)});
    return glm::ivec2(glm::round(_window / std::max(s, 0.05f)));
}

void ChatEntry::fit_to_window(Vec2 size) {
    if (size.x <= 0 || size.y <= 0) return;
    _window = size;
    _fit_flat();
}

// The layer covers the window: its canvas is the window's size, enlarged when the window is
// smaller than the keyboard so that the keyboard shrinks with it.
void ChatEntry::_fit_flat() {
    if (_c.xr || !_panel || _window.x <= 0 || _window.y <= 0) return;
    const glm::ivec2 px = _flat_px();
    // The scale is computed even when the canvas stays: going from 380 by 560 to 190 by 280 keeps
    // 760 by 1120 but halves the scale from 0.5 to 0.25.
    if (px != _panel->px()) _panel->resize(px);
    _scale = _window.x / float(px.x);
    // The height of the view at the layer's depth, shared among the window's pixels: at 90 degrees
    // and 0.5 m it is 1 m, so 1000 pixels give 1 mm each.
    const float m_per_px =
        2.0f * FLAT_DEPTH_M * std::tan(deg_to_rad(_c.flat_camera.fov_deg) * 0.5f) / _window.y;
    // PX_PER_M cancels the panel's own pixel density, so a canvas pixel covers _scale window
    // pixels.
    const float k = _scale * m_per_px * XRUiPanel::PX_PER_M;
    _panel->set_transform(Transform(Basis::from_scale(Vec3(k, k, 1.0f)), Vec3(0.0f, 0.0f, -FLAT_DEPTH_M)));
}

void ChatEntry::update(float delta) {
    if (_panel && _panel->visible()) _panel->update(delta);
}

}  // namespace vq
