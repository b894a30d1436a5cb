#include <bv/client/identity_file.hpp>

#include <bv/crypto/device_cert.hpp>

#include "support/host_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace bv::client {
namespace {

using testing::read_text;
using testing::ScratchFolder;
using testing::write_text;

constexpr std::uint64_t now = 1'800'000'000;

TEST(LoadIdentity, ANewFolderGetsAKeyThatLoadsAgainWithAFreshCertificate) {
    ScratchFolder scratch;
    const auto folder = scratch.path() / "a" / "b";
    auto first = load_identity(folder, now);
    ASSERT_TRUE(first.has_value()) << first.error();
    const auto file = folder / identity_file_name;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto stored = read_text(file);
    EXPECT_EQ(stored, base::as_chars(first->identity.pkcs8()));

    auto second = load_identity(folder, now + 1);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->identity.public_key(), first->identity.public_key());
    EXPECT_NE(second->tls_key.public_key(), first->tls_key.public_key());
    EXPECT_NE(second->certificate, first->certificate);
    EXPECT_EQ(read_text(file), stored);
    EXPECT_EQ(crypto::verify_device_cert(second->certificate, now + 1), first->identity.public_key());
    // No temporary file is left beside the key.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST(LoadIdentity, AFileThatIsNotAKeyStaysAsItIs) {
    ScratchFolder scratch;
    ASSERT_TRUE(load_identity(scratch.path(), now).has_value());
    const auto file = scratch.path() / identity_file_name;
    const auto whole = read_text(file);
    for (const std::string& content : std::vector<std::string>{std::string(), whole.substr(0, whole.size() / 2), std::string("not a key")}) {
        write_text(file, content);
        auto loaded = load_identity(scratch.path(), now);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error(), "identity.pk8 is not a key");
        EXPECT_EQ(read_text(file), content);
    }
}

TEST(LoadIdentity, AFolderThatCannotBeMadeNamesItself) {
    ScratchFolder scratch;
    write_text(scratch.path() / "file", "x");
    const auto folder = scratch.path() / "file" / "sub";
    auto loaded = load_identity(folder, now);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().starts_with(folder.string() + ": ")) << loaded.error();
}

TEST(LoadIdentity, AKeyThatCannotBeReadIsReportedAndNotReplaced) {
    ScratchFolder scratch;
    const auto file = scratch.path() / identity_file_name;
    std::filesystem::create_directory(file);  // reading it fails, and it does exist
    auto loaded = load_identity(scratch.path(), now);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().starts_with(file.string() + ": ")) << loaded.error();
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

}  // namespace
}  // namespace bv::client
