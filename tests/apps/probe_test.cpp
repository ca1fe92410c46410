// test-labels: threads network
// test-resources: rtsp-camera
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "support/http_test_server.h"
#include "support/rtsp_test_camera.h"
#include "support/shell.h"
#include "support/test_jpeg.h"
#include "support/test_paths.h"

namespace vistel::cli {
namespace {

using namespace std::chrono_literals;
using test::HttpTestConnection;
using test::HttpTestServer;

struct Result {
  int status;
  std::string out;
  std::string err;
};

Result runCli(std::vector<std::string> args) {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  const int status = run(args, {in, out, err});
  return {status, out.str(), err.str()};
}

nlohmann::json parse(const Result& r) {
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  return nlohmann::json::parse(r.out, nullptr, false);
}

// A camera serving a multipart stream: boundary named in the Content-Type,
// each part with its own length, one part every `gap` after `firstDelay`.
HttpTestServer::Handler cameraStream(std::string jpeg, std::chrono::milliseconds firstDelay,
                                     std::chrono::milliseconds gap) {
  return [jpeg, firstDelay, gap](HttpTestConnection& connection) {
    if (!connection.send(test::httpHead(
            200, {{"Content-Type", "multipart/x-mixed-replace;boundary=myboundary"}})))
      return;
    if (!connection.pause(firstDelay)) return;
    for (int i = 0; i < 500; ++i) {
      const std::string part = "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                               std::to_string(jpeg.size()) + "\r\n\r\n" + jpeg + "\r\n";
      if (!connection.send(part) || !connection.pause(gap)) return;
    }
  };
}

TEST(Probe, BadArgumentsExitTwoWithOneLine) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"probe"},
           {"probe", "http://a/", "http://b/"},
           {"probe", "http://a/", "--frames"},
           {"probe", "http://a/", "--frames", "0"},
           {"probe", "http://a/", "--frames", "2x"},
           {"probe", "http://a/", "--frames", "-1"},
           {"probe", "http://a/", "--fps", "fast"},
           {"probe", "http://a/", "--fps", "inf"},
           {"probe", "http://a/", "--timeout-ms", "0"},
           {"probe", "http://a/", "--sideways"},
           {"probe", "#reserved"},
       }) {
    const Result r = runCli(args);
    EXPECT_EQ(r.status, kExitUsage) << ::testing::PrintToString(args);
    EXPECT_TRUE(r.out.empty());
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  const Result help = runCli({"probe", "--help"});
  EXPECT_EQ(help.status, kExitOk);
  EXPECT_NE(help.out.find("vistel probe URL"), std::string::npos);
}

TEST(Probe, CredentialsAreMaskedInPrintedAddresses) {
  EXPECT_EQ(maskCredentials("http://admin:s3cret@cam:8080/video.mjpg"),
            "http://***:***@cam:8080/video.mjpg");
  EXPECT_EQ(maskCredentials("http://admin@cam/x.jpg"), "http://***@cam/x.jpg");
  EXPECT_EQ(maskCredentials("http://a:b@c@cam/"), "http://***:***@cam/");
  EXPECT_EQ(maskCredentials("http://cam/snap.cgi?user=admin&PWD=s3cret&res=2#top"),
            "http://cam/snap.cgi?user=***&PWD=***&res=2#top");
  EXPECT_EQ(maskCredentials("http://cam/p@th?x=1"), "http://cam/p@th?x=1");
  EXPECT_EQ(maskCredentials("file:///tmp/a.jpg"), "file:///tmp/a.jpg");
  EXPECT_EQ(maskCredentials("cam/x.jpg?password=1"), "cam/x.jpg?password=***");
}

TEST(Probe, FilePictureIsDescribed) {
  const auto dir = test::scratchDir("probe-file");
  const std::string jpeg = test::encodeTestJpeg(test::cornerScene(40, 30), 40, 30);
  ASSERT_TRUE(test::writeFile(dir / "snap.jpg", jpeg));
  const std::string url = "file://" + (dir / "snap.jpg").string();
  const Result r = runCli({"probe", url});
  ASSERT_EQ(r.status, kExitOk) << r.err;
  const auto json = parse(r);
  EXPECT_EQ(json["url"], url);
  EXPECT_EQ(json["mode"], "single");
  EXPECT_TRUE(json["contentType"].is_null());
  EXPECT_TRUE(json["boundary"].is_null());
  EXPECT_EQ(json["frames"], 1);
  EXPECT_EQ(json["bytes"], jpeg.size());
  EXPECT_EQ(json["width"], 40);
  EXPECT_EQ(json["height"], 30);
  EXPECT_EQ(json["fps"], 0);

  const Result missing = runCli({"probe", "file://" + (dir / "none.jpg").string()});
  EXPECT_EQ(missing.status, kExitFailure);
  EXPECT_EQ(parse(missing)["mode"], "failed");
  EXPECT_EQ(parse(missing)["frames"], 0);
}

TEST(Probe, StreamIsDescribedWithItsBoundaryAndRate) {
  const std::string jpeg = test::encodeTestJpeg(test::cornerScene(64, 48), 64, 48);
  // The first picture comes late enough for one progress line.
  HttpTestServer server(cameraStream(jpeg, 1200ms, 40ms));
  ASSERT_TRUE(server.ok());
  const Result r =
      runCli({"probe", server.url("/cam.mjpg"), "--frames", "5", "--timeout-ms", "8000"});
  ASSERT_EQ(r.status, kExitOk) << r.err;
  const auto json = parse(r);
  EXPECT_EQ(json["mode"], "stream");
  EXPECT_EQ(json["contentType"], "multipart/x-mixed-replace;boundary=myboundary");
  EXPECT_EQ(json["boundary"], "myboundary");
  EXPECT_GE(json["frames"].get<int>(), 5);
  EXPECT_EQ(json["bytes"].get<std::size_t>(), json["frames"].get<std::size_t>() * jpeg.size());
  EXPECT_EQ(json["width"], 64);
  EXPECT_EQ(json["height"], 48);
  // One part every 40 ms: about 25 per second, give or take the scheduling.
  EXPECT_GT(json["fps"].get<float>(), 10.0f);
  EXPECT_LT(json["fps"].get<float>(), 60.0f);
  EXPECT_NE(r.err.find("0 of 5 pictures after 1 s"), std::string::npos) << r.err;
}

TEST(Probe, StillPictureServerIsSingleMode) {
  const std::string jpeg = test::encodeTestJpeg(test::cornerScene(32, 16), 32, 16);
  HttpTestServer server(
      test::fixedResponse(test::httpResponse(200, {{"Content-Type", "image/jpeg"}}, jpeg)));
  ASSERT_TRUE(server.ok());
  const Result r = runCli({"probe", server.url("/snap.jpg"), "--frames", "2"});
  ASSERT_EQ(r.status, kExitOk) << r.err;
  const auto json = parse(r);
  EXPECT_EQ(json["mode"], "single");
  EXPECT_EQ(json["contentType"], "image/jpeg");
  EXPECT_TRUE(json["boundary"].is_null());
  EXPECT_GE(json["frames"].get<int>(), 2);
  EXPECT_EQ(json["width"], 32);
  // Each still picture costs the probe and the download.
  EXPECT_GE(server.requests().size(), 4u);
}

TEST(Probe, RefusedAddressFailsWithoutShowingItsCredentials) {
  HttpTestServer server(test::fixedResponse(
      test::httpResponse(404, {{"Content-Type", "text/plain"}}, "no camera here")));
  ASSERT_TRUE(server.ok());
  const std::string url = server.urlWithCredentials("admin", "s3cret", "/cam.jpg") + "?pwd=hunter2";
  const Result r = runCli({"probe", url, "--timeout-ms", "5000"});
  EXPECT_EQ(r.status, kExitFailure);
  const auto json = parse(r);
  EXPECT_EQ(json["mode"], "failed");
  EXPECT_EQ(json["frames"], 0);
  EXPECT_EQ(json["status"], 404);
  EXPECT_EQ(json["reason"], "not found (404)");
  for (const char* secret : {"admin", "s3cret", "hunter2"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  }
  EXPECT_NE(r.out.find("***:***@127.0.0.1"), std::string::npos) << r.out;
}

// The real executable: libav's own messages, which would carry the address,
// go to the process's standard error if anything lets them through.
TEST(Probe, RtspCameraIsPacedAndDescribedWithoutItsPassword) {
  if (!test::RtspTestCamera::available())
    GTEST_SKIP() << "no GStreamer RTSP server (scripts/lib.sh)";
  test::RtspTestCamera camera({.credentials = "admin:s3cret"});  // 320x240 at 25 per second
  ASSERT_TRUE(camera.ok());
  const auto probe = [](const std::string& url, const std::string& more) {
    test::ShellResult r =
        test::runShell(std::string(VISTEL_CLI_PATH) + " probe '" + url + "' " + more);
    for (const char* secret : {"s3cret", "wrong"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
    return r;
  };
  test::ShellResult r =
      probe(camera.url("/h264", "admin:s3cret"), "--frames 8 --fps 5 --timeout-ms 20000");
  EXPECT_EQ(r.status, kExitOk) << r.err;
  auto json = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << r.out;
  EXPECT_EQ(json["mode"], "stream");
  EXPECT_EQ(json["codec"], "h264");
  EXPECT_TRUE(json["profile"].is_string());
  EXPECT_EQ(json["transport"], "tcp");
  EXPECT_EQ(json["frames"], 8);
  EXPECT_EQ(json["width"], 320);
  EXPECT_EQ(json["height"], 240);
  // Five of the camera's 25 pictures a second.
  EXPECT_GT(json["fps"].get<double>(), 4.0);
  EXPECT_LT(json["fps"].get<double>(), 6.5);
  EXPECT_TRUE(json["firstPictureMs"].is_number());

  struct Failing {
    std::string url, reason;
    int status;
  };
  for (const Failing& f : {Failing{camera.url("/h264", "admin:wrong") + "?transport=udp",
                                   "password refused (401)", 401},
                           Failing{camera.url("/vp8", "admin:s3cret"), "unsupported codec", 0}}) {
    r = probe(f.url, "--timeout-ms 10000");
    EXPECT_EQ(r.status, kExitFailure) << r.out;
    json = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << r.out;
    EXPECT_EQ(json["mode"], "failed");
    EXPECT_EQ(json["reason"], f.reason);
    if (f.status != 0) {
      EXPECT_EQ(json["status"], f.status);
    } else {
      EXPECT_TRUE(json["status"].is_null()) << r.out;
    }
    EXPECT_EQ(r.err, "") << "libav spoke";
  }
  EXPECT_EQ(json["transport"], "tcp");
}

}  // namespace
}  // namespace vistel::cli
