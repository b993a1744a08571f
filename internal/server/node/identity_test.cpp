/*
 * Runs key generation and loading against real files, so that modes, links and the file-creation
 * mask act as they do in use. One test follows a key from creation to loading and replacement, one
 * checks the directories made on the way, and the last goes through refused input with its exact
 * messages. Changing a message in identity.cpp, or the mkdir error in files.cpp, means changing it
 * here too.
 */
#include "internal/server/node/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/format/base64.h"
#include "tests/scratch_dir.h"

namespace qv::node {
namespace {

namespace fs = std::filesystem;

class NodeIdentityTest : public ::qv::testutil::ScratchDirTest {
 protected:
  fs::path IdentityTestDir() { return ScratchDir("identity"); }
};

TEST_F(NodeIdentityTest, GeneratedKeyLoadsAndMatchesThePrintedPublicKey) {
  fs::path dir = IdentityTestDir();
  std::string path = (dir / "sub" / "node.key").string();
  // The blanks around the path must be trimmed, or the file would land under another name. The
  // "sub" directory does not exist yet, so this also covers its creation.
  auto pub = GenerateIdentity("  " + path + " ", "");
  ASSERT_TRUE(pub.ok()) << pub.error();
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(pub->size(), 43u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  auto key = loadIdentity(path);
  ASSERT_TRUE(key.ok()) << key.error();
  auto raw = base64::Decode(*pub, base64::kRawURL);
  ASSERT_TRUE(raw.has_value());
  // Deriving the public key from the loaded private key proves that the file holds the partner of
  // the key that was returned.
  auto pk = clusterproto::PublicOf(*key);
  EXPECT_EQ(*raw, std::string(reinterpret_cast<const char*>(pk.data()), 32));

  // A second run replaces the key and leaves no temporary file.
  auto pub2 = GenerateIdentity(path, "");
  ASSERT_TRUE(pub2.ok());
  EXPECT_NE(*pub2, *pub);
  int files = 0;
  for (auto& e : fs::directory_iterator(dir / "sub")) files += e.is_regular_file();
  // Counts all regular files, so a temporary file left beside the key would make it 2.
  EXPECT_EQ(files, 1);
}

// Every directory that keygen makes on the way to the key gets 0750,
// whatever the file-creation mask; one that existed keeps its mode.
TEST_F(NodeIdentityTest, KeygenGivesEachDirectoryItMadeTheKeyDirectoryMode) {
  struct Case {
    mode_t umask;
  };
  // Mask 077 is the telling case: mkdir alone would give 0750 & ~077 = 0700. The other two leave
  // 0750 as it is.
  for (Case c : {Case{022}, Case{077}, Case{0}}) {
    SCOPED_TRACE(c.umask);
    // The number is printed in decimal, so 022 gives "mask18" and 077 gives "mask63".
    fs::path dir = IdentityTestDir() / ("mask" + std::to_string(c.umask));
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0711);
    // The mask belongs to the whole process, so it is put back before the first assertion, which
    // could leave the test early.
    mode_t old = ::umask(c.umask);
    auto pub = GenerateIdentity((dir / "a" / "b" / "c" / "node.key").string(), "");
    ::umask(old);
    ASSERT_TRUE(pub.ok()) << pub.error();
    struct stat st;
    for (const fs::path& d : {dir / "a", dir / "a" / "b", dir / "a" / "b" / "c"}) {
      ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
      EXPECT_EQ(st.st_mode & 0777, 0750u) << d;
    }
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // 0711 differs from 0750, so a chmod of the existing directory would show.
    EXPECT_EQ(st.st_mode & 0777, 0711u);
  }
  // A file in the way is a clear error.
  fs::path dir = IdentityTestDir();
  // mkdir on "plain" reports that the name exists, and makeDirs turns this into "Not a directory"
  // because it is a file. The message names "plain", where the walk stopped, not the deeper "sub".
  std::ofstream(dir / "plain") << "x";
  auto r = GenerateIdentity((dir / "plain" / "sub" / "node.key").string(), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "node: create key directory: mkdir " + (dir / "plain").string() + ": Not a directory");
}

TEST_F(NodeIdentityTest, Refusals) {
  fs::path dir = IdentityTestDir();
  EXPECT_EQ(GenerateIdentity("   ", "").error().Message(), "node: key file path is required");
  EXPECT_EQ(GenerateIdentity((dir / "k").string(), "no-such-user-here").error().Message(),
            "node: unknown owner \"no-such-user-here\"");
  // The owner is looked up before the key is written, so the refusal leaves no file.
  EXPECT_FALSE(fs::exists(dir / "k"));

  std::string path = (dir / "node.key").string();
  // Covers the numeric form of an owner. Using the process's own ID lets it work without root, but
  // that ID must have a user entry.
  ASSERT_TRUE(GenerateIdentity(path, std::to_string(::geteuid())).ok());
  struct refused {
    unsigned mode;
    const Error* sentinel;
  };
  // Each mode has at least one read bit for group or others: 0604 and 0607 only for others, 0640
  // and 0660 only for group, 0644 for both.
  for (refused c : {refused{0640, &ErrKeyReadable}, refused{0604, &ErrKeyReadable},
                    refused{0660, &ErrKeyReadable}, refused{0644, &ErrKeyReadable},
                    refused{0607, &ErrKeyReadable}}) {
    ::chmod(path.c_str(), c.mode);
    auto r = loadIdentity(path);
    ASSERT_FALSE(r.ok()) << c.mode;
    // The cause and the text are checked apart, as callers rely on Is while users see the path and
    // the command.
    EXPECT_TRUE(Is(r.error(), *c.sentinel)) << r.error();
    char want[16];
    std::snprintf(want, sizeof want, "%04o", c.mode);
    EXPECT_EQ(r.error().Message(), c.sentinel->Message() + ": " + path + " has mode " + want +
                                       "; run: chmod 600 " + path);
  }
  // Write and execute rights of group and others are not refused: only
  // reading the key gives it away.
  for (unsigned mode : {0600u, 0700u, 0400u, 0620u, 0602u, 0622u, 0733u}) {
    ::chmod(path.c_str(), mode);
    EXPECT_TRUE(loadIdentity(path).ok()) << mode;
  }
  // A FIFO at the key path is refused without waiting for a writer.
  std::string fifo = (dir / "fifo.key").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(loadIdentity(fifo).error().Message(),
            "node: the node key file " + fifo + " is not a regular file");
  // A link to a proper key is accepted: the open follows it, and type and mode are taken from the
  // file it leads to.
  fs::create_symlink(path, dir / "link.key");
  EXPECT_TRUE(loadIdentity((dir / "link.key").string()).ok());
  // A directory can be opened for reading, so it is the file type check that refuses it, not the
  // open.
  EXPECT_EQ(loadIdentity(dir.string()).error().Message(),
            "node: the node key file " + dir.string() + " is not a regular file");
  std::string missing = (dir / "missing.key").string();
  EXPECT_EQ(loadIdentity(missing).error().Message(),
            "node: the node key file " + missing +
                " does not exist (it is created by the installer with \"quorvane-server node "
                "keygen\")");
  std::string junk = (dir / "junk.key").string();
  // Well-formed PEM armour of the wrong kind. The mode is set to 0600 below so that the file
  // passes the mode check and reaches the parser.
  std::ofstream(junk) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  ::chmod(junk.c_str(), 0600);
  EXPECT_EQ(loadIdentity(junk).error().Message(),
            "node: the node key file " + junk + " is not a valid Ed25519 key");
}

}  // namespace
}  // namespace qv::node
