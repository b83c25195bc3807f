/*
 * Turns injected pointer, key and text events into ImGui frames, and the resulting triangles into
 * a picture in the canvas's render target. The input methods queue an event and mark the canvas
 * dirty where a redraw is needed. redraw_if_dirty or play_input then lays out the tree, replays
 * the queue frame by frame, and raises what the controls posted once those frames are over. A
 * redraw also runs rendering frames and hands the draw data to the renderer. ImGui's current
 * context is global, so the entry points that need it switch to the canvas's own and put the
 * previous one back.
 */
#include "platform/ui/ui_canvas.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <variant>

#include "platform/core/log.h"
#include "platform/render/renderer.h"
#include "platform/ui/ui_frame.h"
#include "platform/ui/ui_font_atlas.h"
#include "platform/ui/widgets.h"

namespace vq {

namespace {

// ImGui's clocks (double clicks, key repeat) advance by one nominal frame per ImGui frame.
constexpr float FRAME_DT = 1.0f / 60.0f;

void style_canvas(ImGuiStyle& s) {
    ImGui::StyleColorsDark(&s);
    // Items are placed at absolute positions from the layout; window padding or a border would
    // make ImGui inset its clip area and trim controls that touch the canvas's edge.
    s.WindowPadding = ImVec2(0, 0);
    s.WindowBorderSize = 0.0f;
    s.WindowRounding = 0.0f;
    s.FramePadding = ImVec2(8, 6);
    s.ItemSpacing = ImVec2(8, 8);
    s.ItemInnerSpacing = ImVec2(8, 6);
    s.FrameRounding = 6.0f;
    s.GrabRounding = 4.0f;
    s.PopupRounding = 6.0f;
    s.ChildRounding = 6.0f;
    s.TabRounding = 6.0f;
    s.ScrollbarSize = 16.0f;
    s.GrabMinSize = 16.0f;
    s.FrameBorderSize = 1.0f;
    s.PopupBorderSize = 1.0f;
    s.AntiAliasedLines = true;
    s.AntiAliasedFill = true;
}

// ImGui's vertices are the renderer's as they are: the lists are copied whole.
static_assert(sizeof(ImDrawVert) == sizeof(Vertex2D) &&
              offsetof(ImDrawVert, pos) == offsetof(Vertex2D, pos) &&
              offsetof(ImDrawVert, uv) == offsetof(Vertex2D, uv) &&
              offsetof(ImDrawVert, col) == offsetof(Vertex2D, color));
// Indices stay 16 bits wide because each command brings its own base vertex, so they need not
// count across the merged lists.
static_assert(sizeof(ImDrawIdx) == sizeof(uint16_t));

// Merges ImGui's per-window lists into one vertex and one index array, in ImGui's back-to-front
// order. Clearing the vectors keeps their capacity, so a steady picture stops allocating after the
// first draws.
void fill_draw_list(const ImDrawData& data, DrawList2D& out) {
    out.origin = Vec2(data.DisplayPos.x, data.DisplayPos.y);
    out.size = Vec2(data.DisplaySize.x, data.DisplaySize.y);
    out.vertices.clear();
    out.indices.clear();
    out.commands.clear();
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList* list = data.CmdLists[n];
        const uint32_t vtx_base = uint32_t(out.vertices.size()), idx_base = uint32_t(out.indices.size());
        const auto* v = reinterpret_cast<const Vertex2D*>(list->VtxBuffer.Data);
        out.vertices.insert(out.vertices.end(), v, v + list->VtxBuffer.Size);
        out.indices.insert(out.indices.end(), list->IdxBuffer.begin(), list->IdxBuffer.end());
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            // A command with a callback carries a function to call instead of triangles, so it
            // adds nothing to the output.
            if (cmd.UserCallback) continue;
            DrawCommand2D c;
            c.texture = static_cast<const Texture*>(cmd.GetTexID());
            c.clip_min = Vec2(cmd.ClipRect.x, cmd.ClipRect.y);
            c.clip_max = Vec2(cmd.ClipRect.z, cmd.ClipRect.w);
            // Offsets in a command are relative to its own list. If the lists before it held 100
            // vertices and 150 indices, a command with IdxOffset 6 and VtxOffset 0 gets
            // first_index 156 and base_vertex 100.
            c.first_index = idx_base + cmd.IdxOffset;
            c.index_count = cmd.ElemCount;
            c.base_vertex = vtx_base + cmd.VtxOffset;
            out.commands.push_back(c);
        }
    }
}

}  // namespace

// One queued input. Which fields count depends on the type: pos for MOVE, down for BUTTON and KEY,
// key for KEY, notches for WHEEL, text for TEXT; LEAVE needs none.
struct UiCanvas::Event {
    enum class Type { MOVE, BUTTON, WHEEL, KEY, TEXT, LEAVE };
    Type type = Type::MOVE;
    Vec2 pos{0.0f};
    bool down = false;
    int notches = 0;
    KeyCode key = KeyCode::NONE;
    std::string text;
};

struct UiCanvas::Impl {
    DrawList2D draw;  // kept between frames for its allocations
    ImGuiContext* ctx = nullptr;
    std::vector<Event> queue;
    std::vector<UiPost> posts;
    UiOverlays overlays;  // as the last frame drew them
    // Indexed by KeyCode and sized by its last enumerator, so OTHER has to stay last. _frame reads
    // the modifier keys from here.
    bool keys[int(KeyCode::OTHER) + 1] = {};
    // Starts at ImGui's value for "no pointer", so the first real position counts as a move in
    // _play_queue.
    ImVec2 frame_mouse{-FLT_MAX, -FLT_MAX};  // the pointer as the last frame saw it
};

std::unique_ptr<UiCanvas> UiCanvas::create(Renderer& renderer, int width, int height) {
    // The constructor is private, which rules out std::make_unique.
    std::unique_ptr<UiCanvas> c(new UiCanvas(renderer));
    c->_target = RenderTarget::create(std::max(1, width), std::max(1, height), 1);
    if (!c->_target) {
        log_warning("UiCanvas", "cannot make a render target of " + std::to_string(width) + " x " +
                                    std::to_string(height));
        return nullptr;
    }
    // Read back from the target, since the request may have been clamped: a width of 0 becomes 1.
    c->_width = c->_target->width();
    c->_height = c->_target->height();

    // Taken before CreateContext, which may itself change the current context.
    ImGuiContext* previous = ImGui::GetCurrentContext();
    // A context given an atlas does not own it, so destroying one canvas leaves the shared fonts
    // to the others.
    c->_impl->ctx = ImGui::CreateContext(&ui_font_atlas());
    ImGui::SetCurrentContext(c->_impl->ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigInputTextCursorBlink = false;  // a blinking caret would redraw forever
    io.ConfigWindowsMoveFromTitleBarOnly = true;
    io.BackendRendererName = "varquel";
    // Tells ImGui that commands may carry a vertex offset, which lets one list pass 65536 vertices
    // despite 16-bit indices. fill_draw_list honours it through base_vertex.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.FontDefault = ui_font(UI_DEFAULT_FONT_PX);
    const std::pair<ImGuiKey_, KeyCode> keymap[] = {{ImGuiKey_Tab, KeyCode::TAB},
                                                    {ImGuiKey_LeftArrow, KeyCode::LEFT},
                                                    {ImGuiKey_RightArrow, KeyCode::RIGHT},
                                                    {ImGuiKey_UpArrow, KeyCode::UP},
                                                    {ImGuiKey_DownArrow, KeyCode::DOWN},
                                                    {ImGuiKey_PageUp, KeyCode::PAGE_UP},
                                                    {ImGuiKey_PageDown, KeyCode::PAGE_DOWN},
                                                    {ImGuiKey_Home, KeyCode::HOME},
                                                    {ImGuiKey_End, KeyCode::END},
                                                    {ImGuiKey_Delete, KeyCode::DELETE},
                                                    {ImGuiKey_Backspace, KeyCode::BACKSPACE},
                                                    {ImGuiKey_Space, KeyCode::SPACE},
                                                    {ImGuiKey_Enter, KeyCode::ENTER},
                                                    {ImGuiKey_Escape, KeyCode::ESCAPE},
                                                    {ImGuiKey_KeyPadEnter, KeyCode::KEYPAD_ENTER},
                                                    {ImGuiKey_A, KeyCode::A},
                                                    {ImGuiKey_C, KeyCode::C},
                                                    {ImGuiKey_V, KeyCode::V},
                                                    {ImGuiKey_X, KeyCode::X},
                                                    {ImGuiKey_Y, KeyCode::Y},
                                                    {ImGuiKey_Z, KeyCode::Z}};
    // KeysDown is indexed by our KeyCode, and KeyMap tells ImGui which slot holds each key it
    // knows: LEFT is 1, so ImGui looks for its left arrow in KeysDown[1]. A key missing from the
    // table still gets its slot and frame, but ImGui attaches no action to it.
    for (auto [im_key, code] : keymap) io.KeyMap[im_key] = int(code);
    style_canvas(ImGui::GetStyle());
    ImGui::SetCurrentContext(previous);
    return c;
}

UiCanvas::UiCanvas(Renderer& renderer) : _renderer(renderer), _impl(std::make_unique<Impl>()) {
    _root = std::make_unique<Box>(Box::Axis::VERTICAL, "root");
    _root->_attach(this);
}

// The order matters: the controls go first, while forget() can still reach _impl, then the
// context, then the target. The context is null when create() gave up for want of a render target.
UiCanvas::~UiCanvas() {
    // Controls forget themselves here while the canvas is still whole.
    _root.reset();
    if (_impl->ctx) ImGui::DestroyContext(_impl->ctx);
    _target.reset();
}

// On failure the old size stays in force. Success forces a relayout, because the root box is laid
// out to the canvas size; an unchanged size costs no redraw.
bool UiCanvas::resize(int width, int height) {
    if (width == _width && height == _height) return true;
    if (!_target->resize(std::max(1, width), std::max(1, height))) return false;
    _width = _target->width();
    _height = _target->height();
    mark_dirty(true);
    return true;
}

// Layout is only requested here and done at the next hit test or redraw, so a run of changes costs
// one pass. A later call without relayout does not cancel an earlier request.
void UiCanvas::mark_dirty(bool relayout) {
    _dirty = true;
    if (relayout) _relayout = true;
}

void UiCanvas::advance(float dt) {
    // Only the visible animating controls; a walk of the tree, cheap at menu sizes.
    auto walk = [&](auto& self, Widget& c) -> void {
        // A hidden control stops the walk, so animations anywhere below it stand still until it is
        // shown again.
        if (!c.visible()) return;
        if (c.animating()) c.advance(dt);
        for (auto& k : c.children()) self(self, *k);
    };
    // The lambda is handed to itself because its type is still being deduced inside its own body.
    walk(walk, *_root);
}

// Clears each raw pointer the canvas holds to a control that is going away. Posts lose their owner
// but stay in the vector, because _raise may be walking it by index when a handler frees the
// control.
void UiCanvas::forget(Widget* control) {
    if (_hovered == control) _hovered = nullptr;
    if (_focused == control) _focused = nullptr;
    if (_pressed == control) _pressed = nullptr;
    if (!_impl) return;
    for (auto& p : _impl->posts)
        if (p.owner == control) p.owner = nullptr;
    UiOverlays& o = _impl->overlays;
    if (o.popup == control) o.popup = nullptr;
    if (o.tooltip_owner == control) o.tooltip_owner = nullptr;
    if (o.modal == control) o.modal = nullptr;
}

void UiCanvas::set_focused(Widget* control) {
    if (_focused == control) return;
    _focused = control;
    mark_dirty();
}

// Unlike set_focused(nullptr), this also drops ImGui's active item, which would otherwise go on
// taking typed text.
void UiCanvas::release_focus() {
    if (!_focused) return;
    _focused = nullptr;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(_impl->ctx);
    ImGui::ClearActiveID();
    ImGui::SetCurrentContext(previous);
    mark_dirty();
}

// Input

void UiCanvas::pointer_move(Vec2 px) {
    // Only neighbouring moves merge, so a position stays in order with the buttons around it:
    // move, move, press, move leaves three events.
    if (!_impl->queue.empty() && _impl->queue.back().type == Event::Type::MOVE) {
        _impl->queue.back().pos = px;
    } else {
        Event e;
        e.pos = px;
        _impl->queue.push_back(e);
    }
    _pointer = px;
    _pointer_in = true;
    Widget* h = _hit(px);
    // Redraw only for what the pointer changes: the hovered control, a drag, a tooltip.
    if (h != _hovered || _button || _impl->overlays.tooltip_owner || _impl->overlays.popup) mark_dirty();
    _hovered = h;
}

void UiCanvas::pointer_button(bool down) {
    // Repeats of the current state are dropped, so the queue holds strictly alternating presses
    // and releases.
    if (down == _button) return;
    _button = down;
    Event e;
    e.type = Event::Type::BUTTON;
    e.down = down;
    e.pos = _pointer;
    _impl->queue.push_back(e);
    if (down) {
        // Focus is settled at the press, against the current layout, and not when the event is
        // replayed. A press on empty space, or outside the canvas, clears it.
        Widget* c = _pointer_in ? _hit(_pointer) : nullptr;
        _pressed = c;
        // A text field keeps the focus through presses on buttons that take none (on-screen keys).
        if (c && c->focusable() && !c->effectively_disabled())
            set_focused(c);
        else if (!c || !c->leaves_focus() || !dynamic_cast<TextField*>(_focused))
            set_focused(nullptr);
    } else {
        _pressed = nullptr;
    }
    mark_dirty();
}

void UiCanvas::wheel(int notches) {
    if (notches == 0) return;
    Event e;
    e.type = Event::Type::WHEEL;
    e.notches = notches;
    _impl->queue.push_back(e);
    mark_dirty();
}

void UiCanvas::key(KeyCode key, bool down) {
    Event e;
    e.type = Event::Type::KEY;
    e.key = key;
    e.down = down;
    // Repeated presses are queued too; _play_queue tells them from fresh ones by the key's state
    // at that point in the queue.
    _impl->queue.push_back(e);
    mark_dirty();
}

void UiCanvas::text_input(std::string utf8) {
    if (utf8.empty()) return;
    Event e;
    e.type = Event::Type::TEXT;
    e.text = std::move(utf8);
    _impl->queue.push_back(std::move(e));
    mark_dirty();
}

void UiCanvas::pointer_leave() {
    Event e;
    e.type = Event::Type::LEAVE;
    _impl->queue.push_back(e);
    // Until the next pointer_move a press hits no control.
    _pointer_in = false;
    if (_hovered) mark_dirty();
    _hovered = nullptr;
}

// Hit tests

void UiCanvas::_layout_if_needed() {
    if (!_relayout) return;
    _root->layout(UiRect{Vec2(0.0f), Vec2(float(_width), float(_height))});
    _relayout = false;
}

Widget* UiCanvas::_hit(Vec2 p) {
    _layout_if_needed();
    const UiOverlays& o = _impl->overlays;
    // The topmost layer wins. The pop-up's rectangle is the one last drawn, as it is not part of
    // the layout. A visible modal layer answers even with nullptr, which keeps the controls behind
    // it out of reach.
    if (o.popup && o.popup_rect.contains(p)) return o.popup;
    if (o.modal && o.modal->visible()) return o.modal->hit(p, Vec2(0.0f));
    return _root->hit(p, Vec2(0.0f));
}

Widget* UiCanvas::control_ptr_at(Vec2 px) {
    return _hit(px);
}

WidgetKind UiCanvas::control_at(Vec2 px) {
    const UiOverlays& o = _impl->overlays;
    // Tooltips are looked at here and not in _hit, so they never take hover or presses from the
    // control below.
    if (o.tooltip_owner && o.tooltip_rect.contains(px)) return WidgetKind::TOOLTIP;
    Widget* c = _hit(px);
    if (!c) return WidgetKind::NONE;
    // The offset of scrolling containers above the control.
    Vec2 offset(0.0f);
    // Starts at the parent, as a container's own scrolling does not move the container itself.
    // Inside two containers scrolled by 120 and 30, the offset becomes -150.
    for (Widget* p = c->parent(); p; p = p->parent())
        if (auto* s = dynamic_cast<ScrollContainer*>(p)) offset.y -= s->scroll_y();
    return c->kind_at(px, offset);
}

// Frames

bool UiCanvas::_frame(bool render) {
    // Expects the canvas's context to be current and the layout up to date.
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(float(_width), float(_height));
    io.DeltaTime = FRAME_DT;
    io.KeyCtrl = _impl->keys[int(KeyCode::CTRL)];
    io.KeyShift = _impl->keys[int(KeyCode::SHIFT)];
    io.KeyAlt = _impl->keys[int(KeyCode::ALT)];
    ImGui::NewFrame();
    // Overlays start empty each frame, so one that closed vanishes from hit tests, while posts go
    // to the canvas's shared list and pile up over several frames until _raise.
    UiFrame frame{*this, _renderer, Vec2(0.0f), UiOverlays{}, _impl->posts};
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    // One borderless window covers the canvas. It has no background, so the clear colour shows
    // through, and it does not come to the front when clicked, which would cover pop-ups.
    ImGui::Begin("##canvas", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoScrollWithMouse);
    _root->draw(frame);
    ImGui::End();
    if (render) {
        // Render ends the frame and builds draw data; frames that only play input skip that work.
        ImGui::Render();
    } else {
        ImGui::EndFrame();
    }
    _impl->overlays = frame.overlays;
    _impl->frame_mouse = io.MousePos;
    // A wheel step belongs to one frame; left in place it would scroll again on the next.
    io.MouseWheel = 0.0f;
    if (frame.again) return true;
    for (ImGuiWindow* w : GImGui->Windows)
        if (w->Active && w->Hidden) return true;
    return false;
}

bool UiCanvas::redraw_if_dirty() {
    if (!_dirty) {
        // Pointer moves that changed nothing only update where ImGui sees the pointer.
        bool only_moves = std::all_of(_impl->queue.begin(), _impl->queue.end(),
                                      [](const Event& e) { return e.type == Event::Type::MOVE; });
        if (!only_moves) mark_dirty();
        if (!_dirty) {
            if (!_impl->queue.empty()) {
                ImGuiContext* previous = ImGui::GetCurrentContext();
                ImGui::SetCurrentContext(_impl->ctx);
                // Neighbouring moves merge, so a queue of moves alone holds just one, the newest.
                // frame_mouse keeps its old value, so a later press still sees that the pointer
                // moved and gets its hover frame.
                ImGui::GetIO().MousePos = im(_impl->queue.back().pos);
                ImGui::SetCurrentContext(previous);
                _impl->queue.clear();
            }
            return false;
        }
    }
    // Cleared before anything is drawn, so a control that marks the canvas dirty while it draws,
    // such as a running animation, gets another redraw next time.
    _dirty = false;
    _layout_if_needed();
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(_impl->ctx);
    std::vector<KeyCode> unused = _play_queue();
    // Windows that appeared (pop-ups, tooltips) stay hidden for a frame while they size
    // themselves, and some changes (a tab chosen by a setter, a scroll set) show a frame late:
    // draw again until nothing is pending.
    for (int i = 0; i < 3 && _frame(true); ++i) {
    }
    // ImGui's draw data lives only until the context's next frame and is found through the current
    // context, so it is copied before the switch back.
    fill_draw_list(*ImGui::GetDrawData(), _impl->draw);
    _renderer.draw_2d(_impl->draw, *_target, clear_color);
    ImGui::SetCurrentContext(previous);
    ++_draw_count;

    _raise(unused);
    // Handlers may have moved, hidden or freed controls, so the hovered one is looked up afresh.
    if (_pointer_in) _hovered = _hit(_pointer);
    return true;
}

// Runs the same replay as a redraw but builds no picture. With nothing but moves queued it leaves
// them there for the redraw.
bool UiCanvas::play_input() {
    const bool pending = std::any_of(_impl->queue.begin(), _impl->queue.end(),
                                     [](const Event& e) { return e.type != Event::Type::MOVE; });
    if (!pending) return false;
    _layout_if_needed();
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(_impl->ctx);
    std::vector<KeyCode> unused = _play_queue();
    ImGui::SetCurrentContext(previous);
    mark_dirty();  // what was played is drawn at the next redraw
    _raise(unused);
    if (_pointer_in) _hovered = _hit(_pointer);
    return true;
}

// Raises what the user did, now that no frame is running.
void UiCanvas::_raise(const std::vector<KeyCode>& unused) {
    // A handler may free controls: forget() clears their entries as they go.
    for (size_t i = 0; i < _impl->posts.size(); ++i)
        if (_impl->posts[i].owner) {
            // Moved to a local first, so the callable stays put if the handler makes the vector
            // grow.
            auto run = std::move(_impl->posts[i].run);
            run();
        }
    _impl->posts.clear();
    for (KeyCode k : unused) key_unused.emit(k);
}

std::vector<KeyCode> UiCanvas::_play_queue() {
    ImGuiIO& io = ImGui::GetIO();

    // Each button, wheel, key or text event gets an ImGui frame of its own, so that ImGui sees
    // every edge in order; moves only set the position the next frame sees.
    std::vector<Event> queue;
    // Emptied up front, so input injected while these frames run waits for the next replay.
    queue.swap(_impl->queue);
    std::vector<KeyCode> unused;
    auto moved = [&] {
        return io.MousePos.x != _impl->frame_mouse.x || io.MousePos.y != _impl->frame_mouse.y;
    };
    for (Event& e : queue) {
        switch (e.type) {
            case Event::Type::MOVE:
                io.MousePos = im(e.pos);
                continue;
            case Event::Type::LEAVE:
                // ImGui's own convention for a pointer that is nowhere, so nothing stays hovered.
                io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
                continue;
            case Event::Type::BUTTON:
                // Items that allow overlap (tabs) take a press, and windows the wheel, only once
                // they were hovered on a frame before: a pointer that just arrived gets that frame.
                if (e.down && moved()) _frame(false);
                io.MouseDown[0] = e.down;
                break;
            case Event::Type::WHEEL:
                if (moved()) _frame(false);
                io.MouseWheel = float(e.notches);
                break;
            case Event::Type::KEY: {
                // A press of a key that is down is the platform's repeat: ImGui repeats only by
                // its own clock, so let it see a release and a fresh press.
                const bool fresh = e.down && !io.KeysDown[int(e.key)];
                if (e.down && io.KeysDown[int(e.key)]) {
                    io.KeysDown[int(e.key)] = false;
                    _frame(false);
                }
                // Set before the frame, which derives the modifiers from it: with CTRL queued
                // before C, the frame for C sees both.
                _impl->keys[int(e.key)] = e.down;
                io.KeysDown[int(e.key)] = e.down;
                if (fresh) {
                    // Noted before the frame, since the key itself may end the typing. The check
                    // afterwards covers a key that moved the focus into a text field.
                    const bool typing = dynamic_cast<TextField*>(_focused) != nullptr;
                    const size_t posts = _impl->posts.size();
                    // The key's frame runs here so that posts can be counted on both sides of it;
                    // continue then skips the shared frame below.
                    _frame(false);
                    if (!typing && _impl->posts.size() == posts && !dynamic_cast<TextField*>(_focused))
                        unused.push_back(e.key);
                    continue;
                }
                break;
            }
            case Event::Type::TEXT:
                io.AddInputCharactersUTF8(e.text.c_str());
                break;
        }
        _frame(false);
    }
    return unused;
}

Image UiCanvas::read_pixels() {
    // The target reads GL rows bottom first; ours are stored top first.
    Image img = _target->read_pixels();
    const size_t row = size_t(img.width) * 4;
    // Swaps rows from the outside in. With 5 rows, 0 trades with 4 and 1 with 3, and the middle
    // row stays.
    for (int y = 0; y < img.height / 2; ++y)
        std::swap_ranges(img.pixels.begin() + long(y * row), img.pixels.begin() + long((y + 1) * row),
                         img.pixels.begin() + long((img.height - 1 - y) * row));
    return img;
}

bool UiCanvas::font_has_glyph(uint32_t codepoint) {
    ImFont* f = ui_font(UI_DEFAULT_FONT_PX);
    // The plain lookup would return the fallback glyph for a missing character and so always
    // succeed.
    const ImFontGlyph* g = f->FindGlyphNoFallback(ImWchar(codepoint));
    return g != nullptr;
}

Vec2 UiCanvas::text_size(int px, std::string_view text, float wrap_px) {
    return ui_text_size(px, text, wrap_px);
}

}  // namespace vq
