// A registry whose storage fills during a push: the error says why, and once space is back the
// push goes through, also over what the failed push left behind.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "engine/oci/oci.h"
#include "tests/engine/oci/test_util.h"
#include "tests/support/support.h"

namespace korvane::oci {
namespace {

using testing::TempDir;

// A registry of its own on loopback whose storage is a tmpfs of the given size.
class SmallRegistry {
 public:
  SmallRegistry(const TempDir& dir, const std::string& size) : dir_(dir.Sub("registry")) {
    std::filesystem::create_directories(storage());
    if (mount("tmpfs", storage().c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) != 0) {
      error_ = std::string("mount a tmpfs: ") + strerror(errno);
      return;
    }
    mounted_ = true;
    address_ = testsupport::ClosedLoopbackAddress();
    auto run = testsupport::RunProgram({std::string(KORVANE_SOURCE_DIR) + "/scripts/registry.sh", "start", dir_, address_});
    if (run.code != 0) error_ = "registry.sh start: " + run.err;
  }
  ~SmallRegistry() {
    testsupport::RunProgram({std::string(KORVANE_SOURCE_DIR) + "/scripts/registry.sh", "stop", dir_});
    if (mounted_) umount2(storage().c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }
  std::string storage() const { return dir_ + "/storage"; }

 private:
  std::string dir_, address_, error_;
  bool mounted_ = false;
};

// Fills the file system of folder with one file, then frees `pages` pages of it again.
void FillLeaving(const std::string& folder, int64_t pages) {
  std::string path = folder + "/filler";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string block(4096, 'x');
  int64_t size = 0;
  while (write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) size += 4096;
  ASSERT_EQ(errno, ENOSPC);
  ASSERT_EQ(ftruncate(fd, std::max<int64_t>(0, size - pages * 4096)), 0);
  close(fd);
}

TEST(FullRegistry, APushSaysWhyAndRecoversOnceThereIsSpace) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting the registry's tmpfs needs root";
  TempDir dir;
  SmallRegistry registry(dir, "3m");
  ASSERT_TRUE(registry.error().empty()) << registry.error();

  ContentStore store(dir.Sub("store"));
  std::string bytes(1000000, '\0');
  std::mt19937 random(7);
  for (char& c : bytes) c = static_cast<char>(random());
  auto layer = store.Put(bytes);
  ASSERT_TRUE(layer.has_value());
  PushRequest request;
  request.manifest_media_type = "application/vnd.oci.image.manifest.v1+json";
  request.layers.push_back({{"application/vnd.oci.image.layer.v1.tar", *layer, static_cast<int64_t>(bytes.size())}, ""});
  request.config = {{"architecture", "amd64"}, {"os", "linux"}, {"rootfs", {{"type", "layers"}, {"diff_ids", {*layer}}}}};
  RegistrySettings settings;
  settings.max_attempts = 3;
  settings.initial_backoff_ms = 10;
  settings.parallel_blobs = 1;  // the layer first, so that it is the layer the disk runs out on
  Reference target{registry.address(), "brenmo/full", "v1", ""};

  // Room for the layer's data but not for the registry's link to it: the registry keeps the
  // data and leaves the link empty, which its HEAD then answers with a 500.
  FillLeaving(registry.storage(), (static_cast<int64_t>(bytes.size()) + 4095) / 4096 + 2);
  {
    RegistryClient client(settings, store);
    auto pushed = client.Push(target, request);
    ASSERT_FALSE(pushed.has_value());
    const std::string& message = pushed.error().message;
    EXPECT_NE(message.find("layer " + *layer + ": upload failed"), std::string::npos) << message;
    EXPECT_NE(message.find("it answered 500 Internal Server Error"), std::string::npos) << message;
    EXPECT_NE(message.find("no space left on device"), std::string::npos) << message;
    EXPECT_EQ(message.find("answered 404"), std::string::npos) << message;  // not a digest or id that holds "404"
  }
  const std::string link = registry.storage() + "/docker/registry/v2/repositories/brenmo/full/_layers/sha256/" +
                           layer->substr(7) + "/link";
  ASSERT_TRUE(std::filesystem::exists(link)) << "the full disk did not leave the registry's empty link";
  EXPECT_EQ(std::filesystem::file_size(link), 0u);

  std::filesystem::remove(registry.storage() + "/filler");
  RegistryClient client(settings, store);
  auto pushed = client.Push(target, request);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
  TempDir pulled;
  ContentStore fresh(pulled.path());
  RegistryClient puller(settings, fresh);
  auto image = puller.Resolve(target);
  ASSERT_TRUE(image.has_value()) << image.error().message;
  ASSERT_TRUE(puller.FetchLayers(*image).has_value());
  EXPECT_TRUE(fresh.Has(*layer));
}

}  // namespace
}  // namespace korvane::oci
