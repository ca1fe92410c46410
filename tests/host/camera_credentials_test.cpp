// test-labels: threads network
// test-resources: rtsp-camera
#include "vistel/host/camera_credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <optional>

#include "support/http_test_server.h"
#include "support/rtsp_test_camera.h"
#include "support/test_paths.h"
#include "vistel/platform/cookie_store.h"

namespace vistel {
namespace {

using test::HttpTestConnection;
using test::HttpTestServer;

// ---- An independent reference of the cookie cipher -----------------------

void referenceEncipher(std::uint32_t v[2], const std::array<std::uint32_t, 4>& k) {
  std::uint32_t v0 = v[0], v1 = v[1], sum = 0;
  for (int i = 0; i < 32; ++i) {
    v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
    sum += 0x9E3779B9u;
    v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
  }
  v[0] = v0;
  v[1] = v1;
}

// Base64 of `plain` with every block enciphered 42 times, word by word little-endian.
std::string referenceCookie(std::vector<std::uint8_t> plain) {
  for (std::size_t at = 0; at + 8 <= plain.size(); at += 8) {
    std::uint32_t v[2] = {};
    for (int i = 0; i < 8; ++i) v[i / 4] |= std::uint32_t{plain[at + i]} << (8 * (i % 4));
    for (int pass = 0; pass < 42; ++pass) referenceEncipher(v, kCredentialCipherKey);
    for (int i = 0; i < 8; ++i)
      plain[at + i] = static_cast<std::uint8_t>(v[i / 4] >> (8 * (i % 4)));
  }
  return test::base64Encode(std::string(plain.begin(), plain.end()));
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(CredentialRecord, PadsToWholeBlocksWithAtLeastOnePadByte) {
  EXPECT_EQ(credentialRecord("ab", "cd"), bytes("\x02\x02"
                                                "abcd=="));
  EXPECT_EQ(credentialRecord("abc", "defgh"), bytes("\x06\x03"
                                                    "abcdefgh======"));
  EXPECT_EQ(credentialRecord("abc", "def"), bytes("\x08\x03"
                                                  "abcdef========"));
  EXPECT_EQ(credentialRecord(std::string(255, 'u'), "p").size(), 264u);
  EXPECT_TRUE(credentialRecord(std::string(256, 'u'), "p").empty());
}

TEST(CredentialCookie, IsTheReferenceCipherInBase64AndReadsBack) {
  EXPECT_EQ(encodeCredentialCookie("ab", "cd"), referenceCookie(bytes("\x02\x02"
                                                                      "abcd==")));
  const std::string user(255, '\xE9');
  const std::string password = "p@ss:w=rd\x01\xFF ";
  const std::string value = encodeCredentialCookie(user, password);
  EXPECT_EQ(value, referenceCookie(credentialRecord(user, password)));
  std::string readUser, readPassword;
  ASSERT_TRUE(decodeCredentialCookie(value, readUser, readPassword));
  EXPECT_EQ(readUser, user);
  EXPECT_EQ(readPassword, password);
}

TEST(CredentialCookie, DamagedRecordsYieldNoCredentials) {
  const std::string good =
      referenceCookie(bytes("\x02\x02"
                            "abcd=="));
  const std::string cases[] = {
      "",
      good.substr(0, 8),  // 6 bytes, no whole block
      referenceCookie(bytes("\x00\x02"
                            "abcdef")),  // pad 0
      referenceCookie(bytes("\x09\x02"
                            "abcd==")),  // pad beyond a block
      referenceCookie(bytes("\x02\x07"
                            "abcd==")),  // user runs into the padding
      referenceCookie(bytes("\x02\xFF"
                            "abcd==")),  // user past the end
      referenceCookie(bytes("\x02\x02"
                            "abcdx=")),  // pad bytes are not "="
      test::base64Encode("\x02\x02"
                         "abcd=="),  // never enciphered
      std::string(4000, 'A'),        // far longer than any record
  };
  for (const std::string& value : cases) {
    std::string user = "kept", password = "kept";
    EXPECT_FALSE(decodeCredentialCookie(value, user, password)) << value;
    EXPECT_EQ(user, "kept");
    EXPECT_EQ(password, "kept");
  }
}

TEST(Addresses, NormaliseKeepsSchemeServerPortPathAndQuery) {
  struct Case {
    std::string in, out;
  };
  const Case rewritten[] = {
      {"http://user:pw@Cam.local:8080/video.cgi?res=1#top",
       "http://Cam.local:8080/video.cgi?res=1"},
      {"https://cam/a/../b.jpg", "https://cam/a/../b.jpg"},
      {"HTTP://cam", "http://cam/"},
      {"ftp://files.example/pic.jpg", "ftp://files.example/pic.jpg"},
      {"file:///tmp/pic.jpg", "file:///tmp/pic.jpg"},
      {"rtsp://admin:pw@cam:8554/live?transport=udp", "rtsp://cam:8554/live?transport=udp"},
  };
  for (const Case& c : rewritten) {
    std::string address = c.in;
    EXPECT_TRUE(normaliseAddress(address)) << c.in;
    EXPECT_EQ(address, c.out);
  }
  for (const std::string kept : {"rtmp://cam/stream", "cam.local/video.cgi", "", "http://"}) {
    std::string address = kept;
    EXPECT_FALSE(normaliseAddress(address)) << kept;
    EXPECT_EQ(address, kept);
  }
}

TEST(Addresses, CredentialsGoRightAfterTheFirstHttpHttpsOrRtspScheme) {
  std::string address = "http://cam/x.cgi?next=https://other/";
  ASSERT_TRUE(insertCredentials(address, "u", "p"));
  EXPECT_EQ(address, "http://u:p@cam/x.cgi?next=https://other/");
  address = "https://cam:8443/video";
  ASSERT_TRUE(insertCredentials(address, "admin", "secret"));
  EXPECT_EQ(address, "https://admin:secret@cam:8443/video");
  // Characters that would end the user information stay inside it.
  address = "http://cam/";
  ASSERT_TRUE(insertCredentials(address, "a:b", "p@ss/w#rd%"));
  EXPECT_EQ(address, "http://a%3Ab:p%40ss%2Fw%23rd%25@cam/");
  address = "rtsp://cam:554/live?transport=udp";
  ASSERT_TRUE(insertCredentials(address, "admin", "p@ss"));
  EXPECT_EQ(address, "rtsp://admin:p%40ss@cam:554/live?transport=udp");
  address = "ftp://cam/";
  EXPECT_FALSE(insertCredentials(address, "u", "p"));
  EXPECT_EQ(address, "ftp://cam/");
}

// ---- Against a camera on loopback ---------------------------------------

// Answers a credential prompt from a script; nothing scripted means the test
// expected no prompt.
class ScriptedUi : public HostUi {
 public:
  std::deque<std::optional<Credentials>> answers;  // nullopt cancels
  std::vector<std::string> hosts;

  bool promptCredentials(std::string_view host, Credentials& out) override {
    hosts.emplace_back(host);
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected credential prompt for " << host;
      return false;
    }
    const auto answer = answers.front();
    answers.pop_front();
    if (!answer) return false;
    out = *answer;
    return true;
  }
};

HostUi::Credentials typed(std::string user, std::string password, bool remember = false) {
  return {std::move(user), std::move(password), remember};
}

// 401 with a Basic challenge unless the request carries admin:secret.
HttpTestServer::Handler protectedCamera() {
  return [](HttpTestConnection& c) {
    if (test::hasBasicAuth(c.request(), "admin", "secret")) {
      c.send(test::httpResponse(200, {{"Content-Type", "image/jpeg"}}, "jpeg"));
    } else {
      c.send(test::httpResponse(401, {{"WWW-Authenticate", "Basic realm=\"cam\""}}, ""));
    }
  };
}

class CameraAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    dataHome = test::scratchDir("camera-credentials");
    ASSERT_EQ(::setenv("XDG_DATA_HOME", dataHome.c_str(), 1), 0);
    ASSERT_TRUE(CookieStore::instance().useJar(CookieStore::defaultJarPath()));
    credentials.setTimeouts(2000, 5000);
  }

  std::filesystem::path dataHome;
  ScriptedUi ui;
  CameraCredentials credentials{ui};
};

TEST_F(CameraAccess, ProbeReportsTheStatusAndZeroOnFailure) {
  HttpTestServer server([](HttpTestConnection& c) {
    const int status = c.request().target == "/missing" ? 404 : 200;
    c.send(test::httpResponse(status, {}, "x"));
  });
  HttpTestServer locked(protectedCamera());
  EXPECT_EQ(credentials.probeStatus(server.url("/pic.jpg")), 200);
  EXPECT_EQ(credentials.probeStatus(server.url("/missing")), 404);
  EXPECT_EQ(credentials.probeStatus(locked.url("/cam")), 401);
  EXPECT_EQ(credentials.probeStatus(locked.urlWithCredentials("admin", "secret", "/cam")), 200);
  const std::string down = "http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
  EXPECT_EQ(credentials.probeStatus(down + "/pic.jpg"), 0);
  EXPECT_EQ(credentials.probeStatus("ftp://127.0.0.1/pic.jpg"), 0);
  EXPECT_EQ(credentials.probeStatus("not an address"), 0);
}

TEST_F(CameraAccess, OpenCameraKeepsItsAddressWithoutPrompting) {
  HttpTestServer server(test::fixedResponse(test::httpResponse(200, {}, "jpeg")));
  const std::string original = server.url("/video.cgi?res=1&fps=5");
  const std::string down = "http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
  std::vector<std::string> addresses = {original, down + "/down"};
  const std::vector<std::string> before = addresses;
  credentials.checkCameraAddresses(addresses);
  EXPECT_EQ(addresses, before);
  EXPECT_TRUE(ui.hosts.empty());
}

TEST_F(CameraAccess, PromptRepeatsUntilTheCameraAcceptsAndKeepsTheCameraPort) {
  HttpTestServer camera(protectedCamera());
  // The port is not 80: a probe of the address without it would never see the 401.
  std::string address = camera.url("/cam");
  ui.answers = {typed("admin", "wrong"), typed("admin", "secret")};
  EXPECT_EQ(credentials.accessAddress(address), AccessResult::Authenticated);
  EXPECT_EQ(address, camera.urlWithCredentials("admin", "secret", "/cam"));
  EXPECT_EQ(ui.hosts, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
  std::string user, password;
  EXPECT_FALSE(readStoredCredentials(address, user, password)) << "remember was not ticked";
}

TEST_F(CameraAccess, CancelEmptiesOnlyThatAddress) {
  HttpTestServer camera(protectedCamera());
  HttpTestServer open(test::fixedResponse(test::httpResponse(200, {}, "jpeg")));
  std::vector<std::string> addresses = {camera.url("/cam"), open.url("/cam")};
  ui.answers = {std::nullopt};
  credentials.checkCameraAddresses(addresses);
  EXPECT_EQ(addresses, (std::vector<std::string>{"", open.url("/cam")}));
}

TEST_F(CameraAccess, RememberedCredentialsAreUsedWithoutPromptingNextTime) {
  HttpTestServer camera(protectedCamera());
  std::string address = camera.url("/cam");
  ui.answers = {typed("admin", "secret", true)};
  ASSERT_EQ(credentials.accessAddress(address), AccessResult::Authenticated);

  const std::filesystem::path jar = dataHome / "vistel" / "cookies.txt";
  struct stat info {};
  ASSERT_EQ(::stat(jar.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string jarText = test::readFile(jar);
  EXPECT_NE(jarText.find("vistel_auth"), std::string::npos);
  EXPECT_EQ(jarText.find("secret"), std::string::npos);
  EXPECT_EQ(jarText.find("admin"), std::string::npos);

  // A later run reads the jar afresh; the address it gets keeps the port.
  ASSERT_TRUE(CookieStore::instance().reload());
  ScriptedUi silent;
  CameraCredentials later(silent);
  std::string again = camera.url("/cam");
  EXPECT_EQ(later.accessAddress(again), AccessResult::Authenticated);
  EXPECT_EQ(again, camera.urlWithCredentials("admin", "secret", "/cam"));
  EXPECT_TRUE(silent.hosts.empty());
}

TEST_F(CameraAccess, WrongRememberedPasswordLeadsToThePrompt) {
  HttpTestServer camera(protectedCamera());
  ASSERT_TRUE(storeCredentials(camera.url("/cam"), "admin", "old"));
  std::string address = camera.url("/cam");
  ui.answers = {typed("admin", "secret")};
  EXPECT_EQ(credentials.accessAddress(address), AccessResult::Authenticated);
  EXPECT_EQ(ui.hosts.size(), 1u);
  EXPECT_EQ(address, camera.urlWithCredentials("admin", "secret", "/cam"));
}

TEST_F(CameraAccess, CameraFailingOnceCredentialsAreInIsGivenUp) {
  HttpTestServer camera([](HttpTestConnection& c) {
    if (!c.request().header("Authorization")) {
      c.send(test::httpResponse(401, {{"WWW-Authenticate", "Basic realm=\"cam\""}}, ""));
    }  // else: closes without a response
  });
  std::vector<std::string> addresses = {camera.url("/cam")};
  ui.answers = {typed("admin", "secret")};
  credentials.checkCameraAddresses(addresses);
  EXPECT_EQ(addresses, std::vector<std::string>{""});
}

TEST_F(CameraAccess, RedirectToAnotherHostCarriesNoCredentials) {
  HttpTestServer elsewhere([](HttpTestConnection& c) {
    c.send(test::httpResponse(401, {{"WWW-Authenticate", "Basic realm=\"x\""}}, ""));
  });
  const std::string target = "http://localhost:" + std::to_string(elsewhere.port()) + "/grab";
  HttpTestServer camera([target](HttpTestConnection& c) {
    if (test::hasBasicAuth(c.request(), "admin", "secret")) {
      c.send(test::httpResponse(302, {{"Location", target}}, ""));
    } else {
      c.send(test::httpResponse(401, {{"WWW-Authenticate", "Basic realm=\"cam\""}}, ""));
    }
  });
  EXPECT_EQ(credentials.probeStatus(camera.urlWithCredentials("admin", "secret", "/cam")), 401);
  const auto seen = elsewhere.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/grab");
  EXPECT_FALSE(seen[0].header("Authorization").has_value());
}

TEST_F(CameraAccess, RtspCameraGetsItsPasswordPromptedRememberedAndWrittenIn) {
  if (!test::RtspTestCamera::available())
    GTEST_SKIP() << "no GStreamer RTSP server (scripts/lib.sh)";
  // A password the address must carry percent-encoded, answered by Digest.
  test::RtspTestCamera camera({.credentials = "admin:p@ss:w"});
  test::RtspTestCamera other({.credentials = "admin:p@ss:w"});
  ASSERT_TRUE(camera.ok() && other.ok());
  EXPECT_EQ(credentials.probeStatus(camera.url("/h264")), 401);
  EXPECT_EQ(credentials.probeStatus(camera.url("/nothing", "admin:p%40ss%3Aw")), 404);
  EXPECT_EQ(credentials.probeStatus(
                "rtsp://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()) + "/h264"),
            0);

  std::string address = camera.url("/h264") + "?transport=udp";
  ui.answers = {typed("admin", "wrong"), typed("admin", "p@ss:w", true)};
  ASSERT_EQ(credentials.accessAddress(address), AccessResult::Authenticated);
  EXPECT_EQ(address, camera.url("/h264", "admin:p%40ss%3Aw") + "?transport=udp");
  EXPECT_EQ(credentials.probeStatus(address), 200);

  // Remembered for that camera: asked again without a prompt. The other
  // camera on the same host (another port) has nothing remembered.
  std::string again = camera.url("/h264") + "?transport=udp";
  EXPECT_EQ(credentials.accessAddress(again), AccessResult::Authenticated);
  EXPECT_EQ(again, address);
  std::string user, password;
  EXPECT_FALSE(readStoredCredentials(other.url("/h264"), user, password));
  EXPECT_EQ(ui.hosts, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
}

TEST_F(CameraAccess, SilentUrlSendsPlusAsEscapeAndRefusesOtherSchemesAndControls) {
  HttpTestServer server(test::fixedResponse(test::httpResponse(200, {}, "done")));
  EXPECT_TRUE(credentials.execSilentUrl(server.url("/ptz?move=+1&zoom=a+b")));
  EXPECT_FALSE(credentials.execSilentUrl("ftp://127.0.0.1:" + std::to_string(server.port()) + "/"));
  EXPECT_FALSE(credentials.execSilentUrl("file:///etc/passwd"));
  EXPECT_FALSE(credentials.execSilentUrl(server.url("/a\r\nX-Injected: 1")));
  EXPECT_FALSE(credentials.execSilentUrl(server.url("/a\x7F")));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/ptz?move=%2b1&zoom=a%2bb");
}

}  // namespace
}  // namespace vistel
