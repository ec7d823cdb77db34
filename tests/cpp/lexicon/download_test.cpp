// The model download against a local server: only a complete, non-empty body ever reaches the
// destination path, and nothing is left behind when a download fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lexicon/download.h"
#include "test_support.h"

namespace lum::lexicon {
namespace {

using namespace testing;

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("python3")) GTEST_SKIP() << "python3 is not available";
    // A body larger than the write buffer and not a multiple of it, with every byte value in it.
    for (int i = 0; i < 100'000; ++i) payload_.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
    write_file(served_.path() / "model.bin", payload_);
    ASSERT_TRUE(server_.start(served_.path()));
    dest_ = cache_.path() / "english-ewt-ud-2.5-191206.udpipe";
  }

  TempDir served_, cache_;
  FixtureServer server_;
  std::string payload_;
  fs::path dest_;
};

TEST_F(DownloadTest, CompleteBodyArrivesAtTheDestinationAndNothingElseStays) {
  // A body sent compressed is stored as the bytes it stands for.
  for (const char* route : {"/file/model.bin", "/redirect/model.bin", "/gzip/model.bin"}) {
    SCOPED_TRACE(route);
    auto r = download_to_file(server_.http_url(route), dest_.string());
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(read_file(dest_), payload_);
    EXPECT_EQ(names_in(cache_.path()), std::vector<std::string>{dest_.filename().string()});
    fs::remove(dest_);
  }
}

struct FailureCase {
  const char* name;
  const char* route;
  const char* message_start;
};

class DownloadFailureTest : public DownloadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailureTest, LeavesNothingAtTheDestination) {
  auto r = download_to_file(server_.http_url(GetParam().route), dest_.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind(GetParam().message_start, 0), 0u) << r.error().text;
  EXPECT_TRUE(names_in(cache_.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Routes, DownloadFailureTest,
    ::testing::Values(FailureCase{"NotFound", "/missing", "Failed to download: "},
                      FailureCase{"RedirectToNotFound", "/redirect/absent.bin", "Failed to download: "},
                      FailureCase{"EmptyBody", "/empty", "Downloaded file is empty"},
                      FailureCase{"ConnectionDroppedMidBody", "/drop", "Failed to download: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A process killed during its download left its temporary file; the next download removes it, but not
// the files of live processes or files of other names.
TEST_F(DownloadTest, RemovesTemporaryFilesOfProcessesThatEnded) {
  const std::string name = dest_.filename().string();
  const std::string dead = name + ".999999999.0123456789abcdef.part";  // beyond any pid_max
  const std::string live = name + "." + std::to_string(::getppid()) + ".0123456789abcdef.part";
  const std::string own = name + "." + std::to_string(::getpid()) + ".0123456789abcdef.part";
  const std::string other = "other.bin.999999999.0123456789abcdef.part";
  const std::string odd = name + ".999999999.part";
  for (const std::string& f : {dead, live, own, other, odd}) write_file(cache_.path() / f, "partial");
  auto r = download_to_file(server_.http_url("/file/model.bin"), dest_.string());
  ASSERT_TRUE(r) << r.error().text;
  std::vector<std::string> want = {name, live, own, other, odd};
  std::sort(want.begin(), want.end());
  auto got = names_in(cache_.path());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST_F(DownloadTest, FailedDownloadLeavesAnEarlierFileUntouched) {
  write_file(dest_, "earlier");
  ASSERT_FALSE(download_to_file(server_.http_url("/drop"), dest_.string()));
  EXPECT_EQ(read_file(dest_), "earlier");
  EXPECT_EQ(names_in(cache_.path()).size(), 1u);
}

TEST(DownloadTls, TrustedOnlyWithTheCertificateAuthorityGiven) {
  if (!have_program("python3") || !have_program("openssl")) GTEST_SKIP() << "python3 or openssl missing";
  TempDir served, cache, keys;
  const fs::path cert = keys.path() / "cert.pem", key = keys.path() / "key.pem";
  ASSERT_TRUE(make_certificate(cert, key));
  write_file(served.path() / "model.bin", "model bytes over TLS");
  FixtureServer server;
  ASSERT_TRUE(server.start(served.path(), cert, key));
  const fs::path dest = cache.path() / "model";

  // The system's roots do not know the self-made certificate.
  auto untrusted = download_to_file(server.https_url("/file/model.bin"), dest.string());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().text.rfind("Failed to download: ", 0), 0u);
  EXPECT_TRUE(names_in(cache.path()).empty());

  auto trusted = download_to_file(server.https_url("/file/model.bin"), dest.string(), {cert.string()});
  ASSERT_TRUE(trusted) << trusted.error().text;
  EXPECT_EQ(read_file(dest), "model bytes over TLS");
}

TEST(DownloadFiles, UnwritableFolderFailsBeforeAnyRequest) {
  TempDir dir;
  const fs::path dest = dir.path() / "no-such-folder" / "model";
  // The temporary file beside the destination is made before the request is sent.
  auto r = download_to_file("http://127.0.0.1:9/", dest.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("Failed to create ", 0), 0u) << r.error().text;
}

}  // namespace
}  // namespace lum::lexicon
