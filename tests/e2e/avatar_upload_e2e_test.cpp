// A user's own avatar from file to room against a real varquel-server: A, signed in, picks a
// generated VRM (--pick-file) from the Avatars tab and sends it with the upload dialog, all by
// injected input; the server vets it, A's client sees the approval and wears it, and B, in the same
// room, sees A in that avatar (another rig than B's own, on the rig and on screen) and finds it
// with its thumbnail in Community. A forged ticket and a texture bomb get nowhere, a desktop
// without a file chooser says so, and with the menu open A's mirror shows A's clone in the new
// avatar.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/account_shell.h"
#include "app/avatar_upload_glue.h"
#include "app/menu_host.h"
#include "app/mirror.h"
#include "app/remote_avatars.h"
#include "avatar/avatar_repo.h"
#include "avatar/avatar_rig.h"
#include "control/control_plane_client.h"
#include "menu/varquel_menu.h"
#include "platform/core/crypto.h"
#include "platform/core/files.h"
#include "platform/core/text.h"
#include "platform/net/http_client.h"
#include "platform/render/display.h"
#include "platform/render/png.h"
#include "platform/scene/camera_3d.h"
#include "platform/vrm/vrm_importer.h"
#include "tests/e2e/scene_harness.h"
#include "tests/support/menu_driver.h"
#include "tests/support/vrm_fixtures.h"

using namespace vq;
using namespace vq::testing;

namespace {

namespace fs = std::filesystem;
namespace wire = control_wire;
// The display, the menu's viewport, the pixel loops in differing() and the camera projections all
// take this size, so a projected point can be used directly as a pixel coordinate in a screenshot.
constexpr int VIEW_W = 1280, VIEW_H = 720;
const std::string PASSWORD = "correct horse battery";
// Typed into the dialog letter by letter, then searched for in the approval status, A's saved
// display name and B's Community row, so the name has to survive the whole trip unchanged.
const std::string UPLOAD_NAME = "Upload Person";

// Nothing here runs in the background: scheduler tasks, HTTP requests and scenes move on only
// while the harness steps. Helpers that need an answer therefore spawn a task and call wait(),
// which steps the harness until the result is there or the time is up.
struct AvatarUploadE2E : ServerTest {
    HttpClient http;

    static TempFolder& files() {
        static TempFolder dir("upload-e2e");
        return dir;
    }
    // Returns the pointer by reference so that SetUpTestSuite can fill it. It is null until then,
    // and stays null when no GL context can be opened, which SetUp checks before each test.
    static std::unique_ptr<Display>& display() {
        static std::unique_ptr<Display> d;
        return d;
    }
    static void SetUpTestSuite() {
        // The variant is made without a thumbnail of its own. The assertion leaves this function
        // on failure, so neither the bomb file nor the display is made after a failed generator
        // run.
        ASSERT_EQ(std::system(("'" + bin_dir() + "/varquel-avatar-gen' --no-thumbnail --variant 2 '" +
                               files().path + "' >/dev/null")
                                  .c_str()),
                  0);
        std::ofstream(files().path + "/bomb.vrm", std::ios::binary) << texture_bomb_avatar();
        display() = Display::open_offscreen(VIEW_W, VIEW_H);
    }
    // The generator picks the file name, so the avatar is found by exclusion: the first .vrm that
    // is not the bomb. Directory order is unspecified, so this is definite only while the folder
    // holds a single other .vrm. Returns "" when there is none.
    static std::string generated() {
        for (auto& e : fs::directory_iterator(files().path))
            if (e.path().extension() == ".vrm" && e.path().filename() != "bomb.vrm") return e.path().string();
        return "";
    }

    void SetUp() override {
        ASSERT_TRUE(display()) << "no headless GL context";
        ServerTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so the harness may be
        // null here. Without this hook the fixture's own client would not be polled during harness
        // steps and fetch() would run into its timeout.
        if (harness) harness->poll_also([this] { http.poll(); });
    }

    SceneUnderTest& add(const std::string& identity, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = room_args(server, identity, "lobby", extra);
        SceneUnderTest& s =
            harness->add_with_menu(identity, argv, display()->renderer(), Vec2(VIEW_W, VIEW_H));
        // ASSERT macros need a function returning void, so a scene that fails to join is reported
        // with its statuses and still returned; the test goes on with it.
        EXPECT_TRUE(harness->run_until([&] { return s.in_session(); }, 40))
            << ::testing::PrintToString(s.statuses);
        return s;
    }
    // The driver advances the scene through this callback, three harness steps a call, so injected
    // input is processed before the test looks at the result. The callback holds the fixture's
    // this pointer, so a driver must not outlive the test.
    MenuDriver driver(SceneUnderTest& s) {
        return MenuDriver(*s.scene, [this] {
            for (int i = 0; i < 3; ++i) harness->step();
        });
    }
    bool wait(const std::function<bool()>& done, double timeout = 30) {
        return harness->run_until(done, timeout);
    }

    // Registers the account and follows the mailed link.
    void register_and_verify(SceneUnderTest& s, const std::string& email) {
        scheduler.spawn(s.scene->account()->on_register_requested(email, PASSWORD));
        std::string link;
        // The condition also assigns, so link keeps the value from the pass that found the mail.
        // The link is then opened with the fixture's HTTP client, outside the scene, as a browser
        // would do it.
        ASSERT_TRUE(wait([&] { return !(link = verify_link(email)).empty(); }));
        HttpResponse resp = fetch(HttpRequest{"GET", link});
        ASSERT_EQ(resp.status, 200) << resp.body;
    }
    // Returns "" for a missing outbox, an unreadable file, a mail to somebody else or one without
    // a link, so the caller can simply poll it until the mail arrives.
    std::string verify_link(const std::string& email) {
        std::string dir = path_join(server.data_dir(), "outbox");
        if (!fs::exists(dir)) return "";
        for (auto& f : fs::directory_iterator(dir)) {
            auto text = read_file(f.path().string());
            if (!text || text->find(email) == std::string::npos) continue;
            size_t at = text->find("/account/verify?token=");
            if (at == std::string::npos) continue;
            size_t start = text->rfind("http", at);
            return text->substr(start, text->find_first_of("\r\n ", at) - start);
        }
        return "";
    }
    HttpResponse fetch(HttpRequest req) {
        auto out = std::make_shared<std::optional<HttpResponse>>();
        // The coroutine gets its data as parameters, which are kept in its frame; captures would
        // die with the temporary lambda at the end of this statement. The result is shared, so a
        // request finishing after the wait has timed out still writes to live memory.
        scheduler.spawn([](HttpClient& http, HttpRequest req,
                           std::shared_ptr<std::optional<HttpResponse>> out) -> Task<void> {
            *out = co_await http.request(std::move(req));
        }(http, req, out));
        EXPECT_TRUE(wait([&] { return out->has_value(); }));
        return out->value_or(HttpResponse{});
    }
    // Same pattern as fetch(), but through the scene's own control client. A timeout is recorded
    // as a failure and yields an empty Json.
    Json rpc(SceneUnderTest& s, const std::string& id, Json payload) {
        auto out = std::make_shared<std::optional<Json>>();
        scheduler.spawn([](ControlPlaneClient& c, std::string id, Json p,
                           std::shared_ptr<std::optional<Json>> out) -> Task<void> {
            *out = co_await c.rpc_call(id, std::move(p));
        }(*s.scene->control(), id, payload, out));
        EXPECT_TRUE(wait([&] { return out->has_value(); }));
        return out->value_or(Json());
    }
    // All scenes draw to the one shared display, so the pixels are read back at once, before
    // another scene's frame replaces them.
    Image render(SceneUnderTest& s) {
        display()->render_frame(s.scene->root(), s.scene->active_camera(), "");
        return display()->view_target().read_pixels();
    }
    // Counts pixels that are not exactly equal, without tolerance. Both images must be VIEW_W by
    // VIEW_H.
    static size_t differing(const Image& x, const Image& y) {
        size_t n = 0;
        for (int yy = 0; yy < VIEW_H; ++yy)
            for (int xx = 0; xx < VIEW_W; ++xx) n += x.pixel(xx, yy) != y.pixel(xx, yy);
        return n;
    }
    static void save(const Image& shot, const std::string& name) {
        const char* out = std::getenv("VARQUEL_TEST_OUTPUT");
        fs::path dir = fs::path(out ? out : std::getenv("VARQUEL_BIN_DIR")) / "upload-shots";
        fs::create_directories(dir);
        EXPECT_EQ(save_png((dir / name).string(), shot), Error::OK);
    }
    // Imports the file directly, without the app's repository, which gives the tests an
    // independent value to compare rigs with. A failed import or setup gives -1, which no real eye
    // height equals.
    static float rest_eye(const std::string& path) {
        VrmImportResult r = import_vrm_file(path);
        AvatarRig rig;
        return r.ok() && rig.setup(*r.model) == Error::OK ? rig.eye_rest_y() : -1.0f;
    }
    // The result points into the given list and is null when the hash is absent; it must not be
    // used after that list is gone.
    static const AvatarUploads::Entry* find_entry(const std::vector<AvatarUploads::Entry>& list,
                                                  const std::string& sha) {
        for (auto& e : list)
            if (e.sha256 == sha) return &e;
        return nullptr;
    }
};

TEST_F(AvatarUploadE2E, AnUploadIsVettedWornAndSeenByThePeer) {
    const std::string vrm = generated();
    ASSERT_FALSE(vrm.empty());
    // Uploads are identified by the SHA-256 of the file's bytes, so the test can compute the key
    // for its entry before anything is sent.
    const std::string digest = hex_encode(sha256(*read_file(vrm)));
    SceneUnderTest& a = add("alice", {"--pick-file=" + vrm});
    SceneUnderTest& b = add("bob");
    MainScene& sa = *a.scene;
    MainScene& sb = *b.scene;
    AvatarUploads& uploads = sa.upload_glue()->uploads();
    // Keeps each list in order of arrival. The pending state has passed by the time the approval
    // is seen, so the newest list alone could not show that it ever existed.
    std::vector<std::vector<AvatarUploads::Entry>> mine;
    Connection mine_conn = uploads.mine_ready.connect([&](const auto& all) { mine.push_back(all); });

    // A guest is asked to sign in first; the dialog does not open.
    MenuDriver da = driver(a);
    da.open_menu();
    ASSERT_TRUE(da.click_tab("Avatars"));
    auto sub_tab = [](MenuDriver& d, const std::string& title) {
        return d.click(d.find<ToggleButton>([&](const ToggleButton& t) { return t.text() == title; }));
    };
    ASSERT_TRUE(sub_tab(da, "Mine"));
    VarquelMenu& menu_a = *sa.menu_host()->menu();
    ASSERT_TRUE(da.click_button("Upload a VRM file..."));
    ASSERT_TRUE(wait([&] { return da.label_containing("Sign in to import avatars") != nullptr; }, 10));
    EXPECT_FALSE(menu_a.upload_dialog_visible());
    EXPECT_FALSE(uploads.poll_running());

    ASSERT_TRUE(da.click_button("Cancel"));
    EXPECT_FALSE(menu_a.modal_visible());
    register_and_verify(a, "alice@example.org");

    // Signed in: the pick returns the file at once and the dialog opens for it.
    ASSERT_TRUE(da.click_button("Upload a VRM file..."));
    ASSERT_TRUE(wait([&] { return menu_a.upload_dialog_visible(); }, 15))
        << ::testing::PrintToString(a.statuses);
    // The name field is recognised by being the text field that already holds something when the
    // dialog opens.
    TextField* name = da.find<TextField>([](const TextField& f) { return !f.text().empty(); });
    ASSERT_TRUE(name);
    ASSERT_TRUE(da.click(name));
    // The length is read once before the loop, since the text shrinks with each key press. The
    // comparison after Return proves that nothing of the suggested name is left.
    for (size_t n = name->text().size(); n > 0; --n) da.key("Backspace");
    da.type(UPLOAD_NAME);
    da.key("Return");
    ASSERT_EQ(name->text(), UPLOAD_NAME);
    ASSERT_TRUE(da.click(da.find<CheckBox>(
        [](const CheckBox& c) { return c.text() == "Share with everyone (shows in Community)"; })));
    ASSERT_TRUE(da.click_button("Upload"));
    EXPECT_FALSE(menu_a.upload_dialog_visible());

    // Sent, vetted, approved: the approval switches A to it.
    ASSERT_TRUE(wait([&] { return a.saw("upload received — being checked (you can keep playing)"); }))
        << ::testing::PrintToString(a.statuses);
    const std::string approved = "avatar \"" + UPLOAD_NAME + "\" approved — switching to it";
    ASSERT_TRUE(wait([&] { return a.saw(approved); }, 60)) << ::testing::PrintToString(a.statuses);
    // Compares the places of the two messages, so an approval reported ahead of the receipt would
    // fail.
    EXPECT_GE(a.find(approved), a.find("upload received — being checked (you can keep playing)"));
    ASSERT_FALSE(mine.empty());
    // The list fetched while the file was under review saw it pending, then approved: that
    // change is what raised the approval.
    bool seen_pending = false;
    for (auto& list : mine)
        if (const AvatarUploads::Entry* e = find_entry(list, digest)) seen_pending |= e->status == "pending";
    EXPECT_TRUE(seen_pending);
    const AvatarUploads::Entry* entry = find_entry(mine.back(), digest);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status, "approved");
    EXPECT_TRUE(entry->shared);
    const std::string url = entry->cdn_url;
    ASSERT_FALSE(url.empty());
    EXPECT_FALSE(uploads.poll_running());
    // The status announces the switch, while the setting may follow some steps later, hence a wait
    // of its own.
    ASSERT_TRUE(wait([&] { return sa.settings().avatar_url == url; }));
    EXPECT_EQ(sa.settings().avatar_display_name(url), UPLOAD_NAME);

    // B sees A in it: another rig than B's own default, fitted from the uploaded model.
    const float uploaded_eye = rest_eye(vrm);
    const float default_eye = rest_eye(bin_dir() + "/resources/media/Vadaderuvura Vev.vrm");
    ASSERT_GT(uploaded_eye, 0);
    // Eye height at rest is how the test tells avatars apart. If both models had the same height,
    // the comparisons on the peer's rig and the mirror's clone would pass with the default avatar
    // too.
    ASSERT_NE(uploaded_eye, default_eye);
    const std::string a_id = sa.identity();
    auto peer = [&]() { return sb.avatars()->get(a_id); };
    ASSERT_TRUE(wait(
        [&] {
            // The peer is looked up afresh on each pass. The URL alone is not enough: a rig must
            // exist and no swap may still be waiting.
            const PeerAvatar* p = peer();
            return p && p->rig && p->avatar_url == url && !p->swap_url;
        },
        40))
        << ::testing::PrintToString(b.statuses);
    EXPECT_FLOAT_EQ(peer()->rig->eye_rest_y(), uploaded_eye);
    // B's own choice is still empty, the default, so A's avatar went to the peer's rig and not to
    // B.
    EXPECT_EQ(sb.settings().avatar_url, "");

    // On B's screen: A's figure is drawn where its rig stands.
    if (sb.menu_host()->visible()) driver(b).key("F1");
    harness->run_for(0.5);
    Image with_a = render(b);
    save(with_a, "peer-in-uploaded-avatar.png");
    // No harness step runs between the two renders, so the pixels that differ are due to the
    // hidden rig and not to movement.
    peer()->rig->hide();
    Image without_a = render(b);
    peer()->rig->show();
    EXPECT_GT(differing(with_a, without_a), 1500u) << "A's avatar is drawn";
    const Skeleton3D& sk = *peer()->rig->skeleton();
    // The bone's pose is relative to the skeleton, so it goes through the skeleton's transform to
    // the world and then through B's camera to a pixel. A difference there ties the drawn figure
    // to the rig's position, which a mere pixel count cannot do.
    Vec3 chest = sk.global_transform().xform(sk.bone_global_pose(sk.find_bone("Chest")).origin);
    Vec2 at = sb.active_camera()->unproject_position(chest, Vec2(VIEW_W, VIEW_H));
    EXPECT_NE(with_a.pixel(int(at.x), int(at.y)), without_a.pixel(int(at.x), int(at.y))) << "at the chest";

    // In B's Community list, with the thumbnail A's client rendered and sent.
    MenuDriver db = driver(b);
    db.open_menu();
    ASSERT_TRUE(db.click_tab("Avatars"));
    ASSERT_TRUE(sub_tab(db, "Community"));
    int row = -1;
    ItemList* list = nullptr;
    ASSERT_TRUE(wait([&] { return (list = db.list_with_row(UPLOAD_NAME, &row)) != nullptr; }, 20));
    // The row's icon is the thumbnail the repository fetched (until then it may show a stand-in).
    ASSERT_TRUE(wait(
        [&] {
            // List and row are looked up again on each pass, as the list may be refilled while
            // waiting. The null check on list must come before row is used.
            list = db.list_with_row(UPLOAD_NAME, &row);
            std::shared_ptr<Texture> thumb = sb.avatar_repo()->thumbnail(url);
            return list && thumb && list->items()[size_t(row)].icon == thumb;
        },
        20));
    // The fixture's client asks for the picture without any sign-in header, and gets it at the
    // size A's thumbnailer produced, not the reduced size used for list rows.
    HttpResponse png = fetch(HttpRequest{"GET", AvatarRepo::thumb_url_for(url)});
    ASSERT_EQ(png.status, 200);
    std::optional<Image> picture = decode_image(png.body);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, AvatarThumbnailer::OUT_PX);
    EXPECT_EQ(picture->pixel(0, 0).w, 0) << "transparent background";
    save(render(b), "community-with-upload.png");

    // With A's menu open, A's mirror shows the clone in the uploaded avatar.
    Mirror& mirror = *sa.mirror();
    if (!sa.menu_host()->visible()) da.open_menu();
    // Exact float equality works because the clone's rig and uploaded_eye are computed by the same
    // code from the same model. It also keeps the test from accepting a clone still built from the
    // previous avatar.
    ASSERT_TRUE(wait(
        [&] { return mirror.shown() && mirror.clone() && mirror.clone()->eye_rest_y() == uploaded_eye; }));
    harness->run_for(0.3);
    Image shot = render(a);
    save(shot, "mirror-with-uploaded-clone.png");
    mirror.clone()->hide();
    Image no_clone = render(a);
    mirror.clone()->show();
    EXPECT_GT(differing(shot, no_clone), 2000u) << "the clone is drawn";
}

TEST_F(AvatarUploadE2E, NoChooserAForgedTicketAndATextureBombGetNowhere) {
    SceneUnderTest& a = add("alice");
    register_and_verify(a, "mallory@example.org");
    AvatarUploads& uploads = a.scene->upload_glue()->uploads();
    std::vector<std::vector<AvatarUploads::Entry>> mine;
    Connection mine_conn = uploads.mine_ready.connect([&](const auto& all) { mine.push_back(all); });
    std::vector<std::string> finished;
    Connection fin =
        uploads.upload_finished.connect([&](bool ok, const std::string& status, const std::string& detail) {
            // Flattens each result into one string to compare: true, "pending" and an empty detail
            // become "1 pending ", with the space at the end.
            finished.push_back(strf("%d %s %s", int(ok), status.c_str(), detail.c_str()));
        });

    // No chooser on this desktop (no portal, no zenity or kdialog on PATH): the status says so.
    {
        TempFolder empty("no-choosers");
        // Copied to strings, because the pointers getenv returns may become invalid once the
        // environment is changed.
        const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        const std::string bus_address = bus ? bus : "";
        // The environment belongs to the whole process. The server was started in SetUp and keeps
        // the one it got then.
        setenv("PATH", empty.path.c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        a.scene->upload_glue()->on_upload_pick();
        // EXPECT and not ASSERT: a failed assertion would leave the test here and skip the
        // restoring lines below, so later tests would run with an empty search path.
        EXPECT_TRUE(wait([&] { return a.saw("no file picker on this platform"); }, 10))
            << ::testing::PrintToString(a.statuses);
        setenv("PATH", path.c_str(), 1);
        // Put back only if it was set before, so an absent variable stays absent and does not
        // become an empty one.
        if (bus) setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
    }

    // A ticket for one file does not carry another's bytes, and a made-up one carries nothing.
    const std::string bytes = avatar_variant(7);
    const std::string digest = hex_encode(sha256(bytes));
    Json begin = rpc(a, wire::rpc::AVATAR_UPLOAD_BEGIN,
                     wire::build_avatar_upload_begin({digest, int64_t(bytes.size()), "Forged", false, true}));
    wire::AvatarUploadTicket ticket = wire::parse_avatar_upload_ticket(begin);
    // The server must really want the bytes; otherwise the refusals below would say nothing about
    // the tickets.
    ASSERT_EQ(ticket.status, "uploading") << begin.dump();
    std::string altered = ticket.ticket;
    char& middle = altered[altered.size() / 2];
    // Changes one character and keeps the length. The result differs whatever stood there: 'A'
    // becomes 'B', and anything else becomes 'A'.
    middle = middle == 'A' ? 'B' : 'A';
    for (const std::string& forged : {altered, std::string("not-a-ticket"), std::string()}) {
        HttpRequest put{"PUT", ticket.upload_url};
        put.headers = {{"Content-Type", "model/gltf-binary"}, {"Authorization", "Bearer " + forged}};
        // These are the very bytes that were announced, so the ticket is the only thing wrong with
        // the request.
        put.body = bytes;
        HttpResponse r = fetch(put);
        std::optional<Json> answer = parse_json(r.body);
        EXPECT_NE(r.status, 200) << forged;
        // Checked besides the HTTP status, so an error code with a body that still accepts the
        // file would fail too. A body that is not a JSON object passes.
        EXPECT_FALSE(answer && answer->is_object() && json_string(*answer, "status") == "pending") << r.body;
    }
    HttpResponse listed =
        fetch(HttpRequest{"GET", server.control_url() + wire::PATH_AVATAR_FILES + digest + ".vrm"});
    EXPECT_NE(listed.status, 200) << "nothing was stored under the forged tickets";

    // A texture bomb passes the gate but not the vetting: rejected, never approved, never worn.
    const std::string bomb = files().path + "/bomb.vrm";
    const std::string bomb_digest = hex_encode(sha256(*read_file(bomb)));
    const std::string before = a.scene->settings().avatar_url;
    uploads.upload(bomb, "Bomb", true, true);
    ASSERT_TRUE(wait([&] { return !finished.empty(); }));
    EXPECT_EQ(finished.back(), "1 pending ") << "the gate takes it for vetting";
    ASSERT_TRUE(wait(
        [&] {
            // No list may have arrived yet, and an early one may lack the bomb; both give null and
            // the wait goes on.
            const AvatarUploads::Entry* e = mine.empty() ? nullptr : find_entry(mine.back(), bomb_digest);
            return e && e->status == "rejected";
        },
        60))
        << ::testing::PrintToString(a.statuses);
    const AvatarUploads::Entry* e = find_entry(mine.back(), bomb_digest);
    EXPECT_FALSE(e->reject_reason.empty());
    EXPECT_TRUE(e->cdn_url.empty());
    // Leaves time for a late approval or avatar switch to show itself before the absence of both
    // is checked.
    harness->run_for(0.5);
    EXPECT_EQ(a.scene->settings().avatar_url, before);
    for (const std::string& s : a.statuses) EXPECT_EQ(s.find("approved"), std::string::npos) << s;

    // Sent again, the same bytes are refused at once.
    finished.clear();
    // The results were cleared first, or the wait would end at once on the earlier "pending". The
    // refusal must come back as the result of the upload itself, with no second round of vetting.
    uploads.upload(bomb, "Bomb", true, true);
    ASSERT_TRUE(wait([&] { return !finished.empty(); }));
    EXPECT_EQ(finished.back(), "0 error the server refused this file (it may have been rejected before)");
    EXPECT_TRUE(a.saw("upload failed: the server refused this file (it may have been rejected before)"));
}

}  // namespace
