#include "security/identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>

#include "platform/clock.h"
#include "platform/log.h"
#include "tests/support/temp_folder.h"

namespace vistrel {
namespace {

namespace fs = std::filesystem;

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<X509, X509Deleter> ParseCert(const Bytes& der) {
  const unsigned char* cursor = der.data();
  return std::unique_ptr<X509, X509Deleter>(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

std::unique_ptr<EVP_PKEY, KeyDeleter> ParseKey(const Bytes& der) {
  const unsigned char* cursor = der.data();
  return std::unique_ptr<EVP_PKEY, KeyDeleter>(
      d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
}

std::string CommonName(X509_NAME* name) {
  int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return "<none>";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<size_t>(ASN1_STRING_length(data)));
}

// Inode and modification time: a replaced or rewritten file changes them.
std::pair<ino_t, int64_t> FileStamp(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

class IdentityTest : public ::testing::Test {
 protected:
  fs::path data() const { return folder_ / "data"; }
  fs::path keys() const { return folder_ / "keys"; }
  fs::path key_file() const { return keys() / "Vistrel-Receiver.pem"; }
  bool Load(ReceiverIdentity& identity) {
    return identity.LoadOrCreate(data(), "Vistrel-Receiver", keys()).ok();
  }
  void SetUp() override { fs::create_directories(data()); }

  test::TempFolder folder_;
};

TEST_F(IdentityTest, FirstRunMakesIdKeyAndCertificate) {
  ReceiverIdentity identity;
  const int64_t before = UnixSeconds();
  ASSERT_TRUE(Load(identity));
  const int64_t after = UnixSeconds();

  EXPECT_TRUE(std::regex_match(identity.receiver_id(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")))
      << identity.receiver_id();
  EXPECT_EQ(ReadWholeFile(data() / "receiver_id.txt"), Bytes(identity.receiver_id().begin(),
                                                             identity.receiver_id().end()));
  EXPECT_EQ(ReadWholeFile(data() / "receiver.cer"), identity.certificate_der());
  EXPECT_EQ(identity.fingerprint(), Sha256(identity.certificate_der()));
  EXPECT_EQ(identity.FingerprintHex().size(), 64u);

  EXPECT_EQ(fs::status(keys()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(key_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto cert = ParseCert(identity.certificate_der());
  ASSERT_TRUE(cert);
  EXPECT_EQ(CommonName(X509_get_subject_name(cert.get())),
            "Vistrel receiver " + identity.receiver_id());
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(nullptr, &algorithm, cert.get());
  int parameter_type = 0;
  X509_ALGOR_get0(nullptr, &parameter_type, nullptr, algorithm);
  EXPECT_EQ(parameter_type, V_ASN1_UNDEF);  // no parameters
  EXPECT_EQ(X509_get_ext_count(cert.get()), 0);

  tm not_before{}, not_after{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(cert.get()), &not_before), 1);
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &not_after), 1);
  const int64_t start = static_cast<int64_t>(timegm(&not_before));
  EXPECT_GE(start, before - 86400);
  EXPECT_LE(start, after - 86400);
  EXPECT_EQ(not_after.tm_year, not_before.tm_year + 20);
  EXPECT_EQ(not_after.tm_mon, not_before.tm_mon);
  EXPECT_EQ(not_after.tm_hour, not_before.tm_hour);
  EXPECT_EQ(not_after.tm_min, not_before.tm_min);
  EXPECT_EQ(not_after.tm_sec, not_before.tm_sec);

  // The certificate is for the key handed to TLS, and that key is P-256.
  auto key = ParseKey(identity.private_key_der());
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 256);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
}

TEST_F(IdentityTest, SecondRunWritesNothingAndKeepsTheFingerprint) {
  ReceiverIdentity first;
  ASSERT_TRUE(Load(first));
  auto id_stamp = FileStamp(data() / "receiver_id.txt");
  auto cert_stamp = FileStamp(data() / "receiver.cer");
  auto key_stamp = FileStamp(key_file());

  ReceiverIdentity second;
  ASSERT_TRUE(Load(second));
  EXPECT_EQ(second.receiver_id(), first.receiver_id());
  EXPECT_EQ(second.fingerprint(), first.fingerprint());
  EXPECT_EQ(second.private_key_der(), first.private_key_der());
  EXPECT_EQ(FileStamp(data() / "receiver_id.txt"), id_stamp);
  EXPECT_EQ(FileStamp(data() / "receiver.cer"), cert_stamp);
  EXPECT_EQ(FileStamp(key_file()), key_stamp);
  EXPECT_FALSE(fs::exists(data() / "receiver.cer.tmp"));
}

TEST_F(IdentityTest, LostCertificateIsRemadeForTheSameKeyAndId) {
  ReceiverIdentity first;
  ASSERT_TRUE(Load(first));
  fs::remove(data() / "receiver.cer");
  ReceiverIdentity second;
  ASSERT_TRUE(Load(second));
  EXPECT_EQ(second.receiver_id(), first.receiver_id());
  EXPECT_EQ(second.private_key_der(), first.private_key_der());
  EXPECT_NE(second.fingerprint(), first.fingerprint());
  EXPECT_EQ(ReadWholeFile(data() / "receiver.cer"), second.certificate_der());
}

TEST_F(IdentityTest, LostKeyMakesNewKeyAndCertificateButKeepsTheId) {
  ReceiverIdentity first;
  ASSERT_TRUE(Load(first));
  fs::remove(key_file());
  ReceiverIdentity second;
  ASSERT_TRUE(Load(second));
  EXPECT_EQ(second.receiver_id(), first.receiver_id());
  EXPECT_NE(second.private_key_der(), first.private_key_der());
  EXPECT_NE(second.fingerprint(), first.fingerprint());
  auto cert = ParseCert(second.certificate_der());
  auto key = ParseKey(second.private_key_der());
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
}

// Only an absent file is made anew. One that exists but cannot be read, is too
// large, or is a key that does not parse stops start-up and is left as it is;
// once it is back, the old identity is too.
TEST_F(IdentityTest, UnreadableFilesStopStartUpAndAreNeverReplaced) {
  ReceiverIdentity first;
  ASSERT_TRUE(Load(first));
  const std::string over =
      "could not be read (larger than 67108864 bytes); start-up stops so "
      "that it is not replaced\n";
  struct Case {
    fs::path path;
    std::function<void(const fs::path&)> spoil;
    std::string line;
  };
  const auto oversize = [](const fs::path& path) {
    std::ofstream(path).close();
    fs::resize_file(path, (64u << 20) + 1);
  };
  const auto folder = [](const fs::path& path) { fs::create_directory(path); };
  const auto garbage = [](const fs::path& path) {
    std::ofstream(path, std::ios::trunc) << "-----BEGIN PRIVATE KEY-----\nxx\n";
  };
  const auto empty = [](const fs::path& path) { std::ofstream(path, std::ios::trunc).close(); };
  const Case cases[] = {
      {data() / "receiver_id.txt", folder,
       "could not be read (Is a directory); start-up stops so that it is not replaced\n"},
      {key_file(), oversize, over},
      {key_file(), garbage,
       "holds no P-256 private key; start-up stops so that it is not "
       "replaced\n"},
      {key_file(), empty,
       "could not be read (the file is empty); start-up stops so that it is not replaced\n"},
      {data() / "receiver.cer", oversize, over},
  };
  for (const Case& c : cases) {
    const fs::path kept = folder_ / "kept";
    fs::rename(c.path, kept);
    c.spoil(c.path);
    const auto stamp = FileStamp(c.path);
    {
      ScopedLogCapture log;
      ReceiverIdentity identity;
      EXPECT_FALSE(Load(identity)) << c.path;
      EXPECT_EQ(log.Text(), "[identity] " + c.path.string() + " " + c.line);
    }
    EXPECT_EQ(FileStamp(c.path), stamp) << c.path;
    fs::remove_all(c.path);
    fs::rename(kept, c.path);
    ReceiverIdentity again;
    ASSERT_TRUE(Load(again)) << c.path;
    EXPECT_EQ(again.fingerprint(), first.fingerprint()) << c.path;
    EXPECT_EQ(again.receiver_id(), first.receiver_id()) << c.path;
  }
}

TEST_F(IdentityTest, EditedIdIsUsedVerbatim) {
  ASSERT_TRUE(WriteFileReplacing(data() / "receiver_id.txt", AsBytes("kitchen pc\r\n")));
  ReceiverIdentity identity;
  ASSERT_TRUE(Load(identity));
  EXPECT_EQ(identity.receiver_id(), "kitchen pc\r\n");
  auto cert = ParseCert(identity.certificate_der());
  ASSERT_TRUE(cert);
  EXPECT_EQ(CommonName(X509_get_subject_name(cert.get())), "Vistrel receiver kitchen pc\r\n");
}

TEST_F(IdentityTest, AnotherKeysCertificateIsReplaced) {
  ReceiverIdentity other;
  fs::create_directories(folder_ / "other");
  ASSERT_TRUE(other.LoadOrCreate(folder_ / "other", "Other", folder_ / "other-keys"));
  ReceiverIdentity first;
  ASSERT_TRUE(Load(first));
  ASSERT_TRUE(WriteFileReplacing(data() / "receiver.cer", other.certificate_der()));

  ReceiverIdentity second;
  ASSERT_TRUE(Load(second));
  EXPECT_NE(second.fingerprint(), other.fingerprint());
  EXPECT_EQ(second.private_key_der(), first.private_key_der());
  EXPECT_EQ(ReadWholeFile(data() / "receiver.cer"), second.certificate_der());
  auto cert = ParseCert(second.certificate_der());
  auto key = ParseKey(second.private_key_der());
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
}

TEST_F(IdentityTest, GarbageCertificateIsReplaced) {
  ReceiverIdentity first;
  ASSERT_TRUE(Load(first));
  Bytes trailing = first.certificate_der();
  trailing.push_back(0);
  for (const Bytes& bad : {Bytes{'n', 'o', 't'}, trailing}) {
    ASSERT_TRUE(WriteFileReplacing(data() / "receiver.cer", bad));
    ReceiverIdentity again;
    ASSERT_TRUE(Load(again));
    EXPECT_NE(ReadWholeFile(data() / "receiver.cer"), bad);
    EXPECT_EQ(ReadWholeFile(data() / "receiver.cer"), again.certificate_der());
  }
}

TEST(CertificateValidity, TwentyYearsFromADayAgo) {
  struct Case {
    int64_t now;
    const char* not_before;
    const char* not_after;
  };
  const Case cases[] = {
      {1783670400, "20260709080000Z", "20460709080000Z"},  // 2026-07-10 08:00
      {1709251200, "20240229000000Z", "20440229000000Z"},  // a leap day to a leap day
      {3476522096, "20800229123456Z", "21000228123456Z"},  // 2100 has no 29 February
  };
  for (const Case& c : cases) {
    std::optional<CertificateValidity> validity = CertificateValidityAt(c.now);
    ASSERT_TRUE(validity);
    EXPECT_EQ(validity->not_before, c.not_before);
    EXPECT_EQ(validity->not_after, c.not_after);
  }
}

TEST_F(IdentityTest, RefusesKeyNamesThatLeaveTheKeyFolder) {
  ReceiverIdentity identity;
  EXPECT_FALSE(identity.LoadOrCreate(data(), "../escape", keys()));
  EXPECT_FALSE(identity.LoadOrCreate(data(), "", keys()));
  EXPECT_FALSE(fs::exists(folder_ / "escape.pem"));
}

TEST_F(IdentityTest, UnwritableDataFolderFails) {
  ReceiverIdentity identity;
  EXPECT_FALSE(identity.LoadOrCreate(folder_ / "missing", "Vistrel-Receiver", keys()));
}

}  // namespace
}  // namespace vistrel
