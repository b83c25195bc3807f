// The avatar catalogue host of varquel-server, spoken to over raw HTTP (so that no client library
// tidies a hostile path before it is sent): the listing, files byte for byte, the paths that must
// never reach a file, catalogues refused at start, and the main job's catalogue of generated people.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/core/files.h"
#include "platform/core/json.h"
#include "platform/core/text.h"
#include "platform/vrm/vrm_importer.h"
#include "tests/support/server_process.h"
#include "tests/support/websocket_rules.h"

using namespace vq;
using vq::testing::ChildProcess;
using vq::testing::RawSocket;
using vq::testing::ServerProcess;
using vq::testing::TempFolder;

namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes no text handling would keep intact: NULs, high bytes, CR LF.
std::string binary_blob(char seed, size_t n) {
    std::string s(n, '\0');
    // 131 is odd, so any 256 neighbouring bytes take all 256 values, NUL included; the seed shifts
    // the pattern so that files served in place of one another are told apart.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed)) & 0xff);
    return s + "\r\n\0end";
}

struct Answer {
    // Stays 0 when there was no connection or no readable reply, so it can't be taken for any HTTP
    // status.
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

Answer raw_request(int port, const std::string& method, const std::string& target) {
    RawSocket s(static_cast<uint16_t>(port));
    Answer a;
    if (!s.ok() ||
        !s.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
        return a;
    // The predicate is never true, so no part of the reply ends the reading early; the server is
    // asked to close the connection after it, and the body is what came by then.
    s.read_until([] { return false; }, 10.0);
    size_t end = s.in.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    std::vector<std::string> lines = split(s.in.substr(0, end), '\n');
    // In "HTTP/1.1 200" the code stands at offset 9 and is 3 long, hence at least 12 characters.
    if (lines.empty() || lines[0].size() < 12) return a;
    a.status = std::atoi(lines[0].substr(9, 3).c_str());
    for (size_t i = 1; i < lines.size(); ++i) {
        // Splitting at the first colon keeps colons inside the value, and trim() takes off the CR
        // which splitting on LF leaves at the end.
        size_t colon = lines[i].find(':');
        if (colon != std::string::npos)
            a.headers[to_lower(lines[i].substr(0, colon))] = trim(lines[i].substr(colon + 1));
    }
    a.body = s.in.substr(end + 4);
    return a;
}

// A catalogue folder with its own listing: a file at the top, one in a subfolder whose name
// needs percent-encoding, one listed but missing, and one that is a link out of the folder.
struct CatalogFolder {
    TempFolder outside{"avatar-outside"};
    TempFolder dir{"avatar-catalog"};
    std::string alpha_vrm = binary_blob('a', 300000), alpha_png = binary_blob('p', 2000),
                mine_vrm = binary_blob('m', 5000), mine_png = binary_blob('q', 700);
    CatalogFolder() {
        put(dir.path + "/Alpha.vrm", alpha_vrm);
        put(dir.path + "/Alpha.png", alpha_png);
        put(dir.path + "/sub/My Avatar.vrm", mine_vrm);
        put(dir.path + "/sub/My Avatar.png", mine_png);
        put(dir.path + "/secret.txt", "not listed");
        // The links have real targets, so a 404 for them can't come from a dangling link, and the
        // text is what the tests look for in a refused reply.
        put(outside.path + "/outside.vrm", "outside the folder");
        put(outside.path + "/outside.png", "outside the folder");
        fs::create_symlink(outside.path + "/outside.vrm", dir.path + "/escape.vrm");
        fs::create_symlink(outside.path + "/outside.png", dir.path + "/escape.png");
        put(dir.path + "/vrms.json", R"(["Alpha.vrm", "sub/My Avatar.vrm", "gone.vrm", "escape.vrm"])");
    }
};

}  // namespace

TEST(AvatarCatalog, ServesItsListingAndEachListedFileByteForByte) {
    CatalogFolder folder;
    ServerProcess server;
    ASSERT_TRUE(server.start(false, true, {"--avatar-dir=" + folder.dir.path})) << server.log();
    const int port = server.control_port();

    Answer listing = raw_request(port, "GET", "/avatars/vrms.json");
    ASSERT_EQ(listing.status, 200);
    EXPECT_EQ(listing.headers["content-type"], "application/json");
    // The listing goes out as written, with the missing file and the link still in it; it is the
    // request for such a file that is refused. A reply that doesn't parse becomes null and fails
    // the comparison.
    EXPECT_EQ(parse_json(listing.body).value_or(Json()),
              Json::parse(R"(["Alpha.vrm", "sub/My Avatar.vrm", "gone.vrm", "escape.vrm"])"));

    struct File {
        const char* target;
        const std::string& bytes;
        const char* type;
    };
    // The thumbnails are not in the listing: a listed .vrm also opens the .png of the same name
    // beside it. %20 has to be decoded before the lookup.
    const File files[] = {{"/avatars/Alpha.vrm", folder.alpha_vrm, "model/gltf-binary"},
                          {"/avatars/Alpha.png", folder.alpha_png, "image/png"},
                          {"/avatars/sub/My%20Avatar.vrm", folder.mine_vrm, "model/gltf-binary"},
                          {"/avatars/sub/My%20Avatar.png", folder.mine_png, "image/png"}};
    for (const File& f : files) {
        SCOPED_TRACE(f.target);
        Answer a = raw_request(port, "GET", f.target);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.headers["content-type"], f.type);
        EXPECT_EQ(a.headers["content-length"], std::to_string(f.bytes.size()));
        // Compared as a bool so that a failure doesn't print 300,000 bytes of binary.
        EXPECT_TRUE(a.body == f.bytes) << "body of " << a.body.size() << " bytes differs";
    }
    EXPECT_EQ(raw_request(port, "POST", "/avatars/Alpha.vrm").status, 405);
    EXPECT_EQ(server.stop(), 0);
}

TEST(AvatarCatalog, NoPathButAListedFileOrItsThumbnailReachesAFile) {
    CatalogFolder folder;
    ServerProcess server;
    ASSERT_TRUE(server.start(false, true, {"--avatar-dir=" + folder.dir.path})) << server.log();
    // Several of these would name a real file if resolved: ".." plain or as %2e%2e, or with %2f
    // for the slash. %252e decodes once to %2e, and a second decoding would turn it into a dot.
    // alpha.vrm differs from the listed name in case alone, and a name cut at %00 would read
    // Alpha.vrm.
    const char* refused[] = {
        "/avatars/../avatars/Alpha.vrm",
        "/avatars/%2e%2e/avatars/Alpha.vrm",
        "/avatars/%2E%2E%2Fsecret.txt",
        "/avatars/sub/..%2fAlpha.vrm",
        "/avatars/%252e%252e/Alpha.vrm",
        "/avatars//etc/passwd",
        "/avatars/%2Fetc%2Fpasswd",
        "/avatars/./Alpha.vrm",
        "/avatars/escape.vrm",  // listed, but a link out of the folder
        "/avatars/escape.png",
        "/avatars/gone.vrm",  // listed, missing
        "/avatars/secret.txt",
        "/avatars/sub/",
        "/avatars/",
        "/avatars/alpha.vrm",
        "/avatars/Alpha.vrm%00.png",
    };
    for (const char* target : refused) {
        Answer a = raw_request(server.control_port(), "GET", target);
        EXPECT_EQ(a.status, 404) << target;
        // These are the contents of the linked files and of secret.txt, so a leak shows even in
        // the body of an error.
        EXPECT_EQ(a.body.find("outside the folder"), std::string::npos) << target;
        EXPECT_EQ(a.body.find("not listed"), std::string::npos) << target;
    }
    EXPECT_EQ(server.stop(), 0);
}

TEST(AvatarCatalog, WithoutAListingTheFoldersVrmFilesAreListedInNameOrder) {
    TempFolder outside("avatar-outside");
    TempFolder dir("avatar-catalog");
    put(dir.path + "/b.vrm", "b");
    put(dir.path + "/A b.vrm", "a");
    put(dir.path + "/C.VRM", "c");
    put(dir.path + "/notes.txt", "n");
    put(dir.path + "/sub/deep.vrm", "d");
    put(outside.path + "/o.vrm", "o");
    fs::create_symlink(outside.path + "/o.vrm", dir.path + "/link.vrm");
    ServerProcess server;
    ASSERT_TRUE(server.start(false, true, {"--avatar-dir=" + dir.path})) << server.log();
    Answer listing = raw_request(server.control_port(), "GET", "/avatars/vrms.json");
    ASSERT_EQ(listing.status, 200);
    // Order is by byte value: A (65), C (67), b (98), where ignoring case would put b.vrm before
    // C.VRM. The extension matches in either case, the subfolder isn't searched and the link out
    // of the folder is left out.
    EXPECT_EQ(parse_json(listing.body).value_or(Json()), Json::parse(R"(["A b.vrm", "C.VRM", "b.vrm"])"));
    EXPECT_EQ(raw_request(server.control_port(), "GET", "/avatars/A%20b.vrm").body, "a");
    EXPECT_EQ(raw_request(server.control_port(), "GET", "/avatars/link.vrm").status, 404);
    EXPECT_EQ(server.stop(), 0);
}

TEST(AvatarCatalog, ABadFolderOrListingIsRefusedBeforeAnyPortOpens) {
    struct Case {
        const char* name;
        std::string listing;  // empty: no folder at all
        std::string says;
    };
    // Elements are numbered from 0, so "../b.vrm" in second place is element 1. "x/../../b.vrm"
    // begins inside the folder and ends above it. The doubled backslash is JSON's escape for one.
    // The last listing is four bytes over 1 MiB.
    const Case cases[] = {
        {"no such folder", "", "is not a folder"},
        {"not JSON", "[\"a.vrm\",", "not a JSON array"},
        {"an object", R"({"a": "a.vrm"})", "not a JSON array"},
        {"climbs out", R"(["a.vrm", "../b.vrm"])", "element 1"},
        {"climbs out in the middle", R"(["x/../../b.vrm"])", "element 0"},
        {"absolute", R"(["/etc/passwd"])", "element 0"},
        {"a number", R"([1])", "element 0"},
        {"empty path", R"([""])", "element 0"},
        {"backslash", R"(["..\\b.vrm"])", "element 0"},
        {"too big", "[\"" + std::string(1024 * 1024, 'a') + "\"]", "larger than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir("avatar-bad");
        std::string avatars = dir.path + "/avatars";
        // put() also makes the avatars folder, so skipping it leaves no folder at all.
        if (!c.listing.empty()) put(avatars + "/vrms.json", c.listing);
        ChildProcess child;
        // Started as a plain child, since this server is expected to exit by itself with an error.
        // Both ports are 0 and the chosen ones would be written to the ports file, so its absence
        // shows that the start stopped earlier.
        ASSERT_TRUE(child.start(vq::testing::bin_dir() + "/varquel-server",
                                {"--data-dir=" + dir.path + "/data", "--control-port=0", "--media-port=0",
                                 "--ports-file=" + dir.path + "/ports.json", "--avatar-dir=" + avatars},
                                {std::string("LIVEKIT_API_KEY=") + ServerProcess::API_KEY,
                                 std::string("LIVEKIT_API_SECRET=") + ServerProcess::API_SECRET},
                                dir.path + "/out.log"));
        EXPECT_EQ(child.wait(10.0), 2);
        std::string out = child.log();
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        // The message has to name what is at fault: the folder if it's missing, otherwise the
        // listing in it.
        EXPECT_NE(out.find(c.listing.empty() ? avatars : avatars + "/vrms.json"), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(dir.path + "/ports.json")) << "no port was opened";
    }
}

namespace {

struct Person {
    std::string path, bytes, title;
    float eye_y = 0;
    Color skin, hair;
};

Color base_color(const VrmModel& m, const std::string& material) {
    for (const VrmMaterial& mat : m.materials)
        if (mat.name == material) return mat.mtoon.base_color;
    // Records a failure without leaving the caller, which goes on with a default colour; a fatal
    // ASSERT would need a function that returns void.
    ADD_FAILURE() << "no material " << material;
    return {};
}

}  // namespace

// What scripts/run.sh serves: the generator's default and variants, fetched as a client would
// and read by the VRM importer: each a different person, the default the packaged file.
TEST(AvatarCatalog, TheGeneratedCatalogueOffersDifferentPeople) {
    TempFolder dir("avatar-variants");
    // Single quotes keep the shell from splitting paths at spaces. Only normal output is dropped,
    // so errors still show in the test's output.
    std::string cmd = "'" + vq::testing::bin_dir() + "/varquel-avatar-gen' --no-thumbnail --all-variants '" +
                      dir.path + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ServerProcess server;
    ASSERT_TRUE(server.start(false, true, {"--avatar-dir=" + dir.path})) << server.log();
    Answer listing = raw_request(server.control_port(), "GET", "/avatars/vrms.json");
    ASSERT_EQ(listing.status, 200);
    const Json entries = parse_json(listing.body).value_or(Json::array());
    // Digits sort before letters, so the default comes last, which the index 6 below relies on.
    EXPECT_EQ(
        entries,
        Json::parse(R"(["01_Amber.vrm", "02_Birch.vrm", "03_Cobalt.vrm", "04_Dahlia.vrm", "05_Ember.vrm",
                              "06_Frost.vrm", "Vadaderuvura Vev.vrm"])"));

    const char* root = std::getenv("VARQUEL_SOURCE_DIR");
    std::string media = (root ? std::string(root) + "/media" : std::string(VQ_TEST_MEDIA_DIR));
    std::vector<Person> people;
    for (const Json& entry : entries) {
        Person p;
        p.path = entry.get<std::string>();
        SCOPED_TRACE(p.path);
        // The one name with a space must be encoded by hand, because raw_request() puts the target
        // on the request line as it is and a space would end it.
        std::string target =
            "/avatars/" + (p.path == "Vadaderuvura Vev.vrm" ? "Vadaderuvura%20Vev.vrm" : p.path);
        Answer a = raw_request(server.control_port(), "GET", target);
        ASSERT_EQ(a.status, 200);
        p.bytes = a.body;
        VrmImportResult r = import_vrm(p.bytes);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_TRUE(r.model->problems.empty());
        p.title = r.model->meta.title;
        const Skeleton3D& sk = *r.model->skeleton;
        p.eye_y = sk.bone_global_rest(sk.find_bone("LeftEye")).origin.y;
        EXPECT_GT(p.eye_y, 1.25f);
        EXPECT_LT(p.eye_y, 1.75f);
        p.skin = base_color(*r.model, "Skin");
        p.hair = base_color(*r.model, "Hair");
        people.push_back(std::move(p));
    }
    // Stops here on a wrong count, as people[6] and people[0] are read next.
    ASSERT_EQ(people.size(), 7u);
    EXPECT_TRUE(people[6].bytes == read_file(media + "/Vadaderuvura Vev.vrm").value_or(""))
        << "the default is the packaged file";
    EXPECT_EQ(people[0].title, "Amber") << "the title is the name the catalogue shows";
    // Every pair once: 7 * 6 / 2 = 21.
    for (size_t a = 0; a < people.size(); ++a)
        for (size_t b = a + 1; b < people.size(); ++b) {
            SCOPED_TRACE(people[a].path + " / " + people[b].path);
            EXPECT_NE(people[a].title, people[b].title);
            EXPECT_GT(std::abs(people[a].eye_y - people[b].eye_y), 0.01f) << "eye heights too alike";
            // Two people may share skin or hair, but not both.
            EXPECT_FALSE(people[a].skin == people[b].skin && people[a].hair == people[b].hair);
        }
    EXPECT_EQ(server.stop(), 0);
}
