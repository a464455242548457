// Service addresses: what is accepted, how it is written, and the desktop
// app's --server option.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "app/service_address.h"
#include "support/temp_dir.h"

namespace ottersend::app {
namespace {

TEST(ServiceAddress, NormalizesWebAddressesAndRefusesTheRest) {
  struct Case {
    std::string in, out;  // out empty: refused
  };
  // Accepted addresses come back trimmed, with a lowercase scheme and no trailing slashes. Plain
  // http passes just for the loopback hosts listed here; other hosts need https, and a path,
  // query, fragment or user part is refused under either scheme.
  for (const Case& c : std::vector<Case>{
           {"https://signal.example.org", "https://signal.example.org"},
           {"  HTTPS://signal.example.org//  ", "https://signal.example.org"},
           {"https://10.0.0.5:8443/", "https://10.0.0.5:8443"},
           {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
           {"http://localhost:8080", "http://localhost:8080"},
           {"http://[::1]:8080", "http://[::1]:8080"},
           {"https://[2001:db8::1]", "https://[2001:db8::1]"},
           {"http://10.0.0.5:8080", ""},  // the host ID would travel in the clear
           {"http://signal.example.org", ""},
           {"https://example.org/ottersend", ""},
           {"https://example.org/dl/abc", ""},
           {"signal.example.org", ""},
           {"ftp://signal.example.org", ""},
           {"https://", ""},
           {"https://:8443", ""},
           {"https://[]", ""},
           {"https://[::1]junk", ""},
           {"https://::1:8443", ""},
           {"https://host:0", ""},
           {"https://host:99999", ""},
           {"https://host:80a", ""},
           {"https://host:", ""},
           {"https://user:pw@host", ""},
           {"https://host?x=1", ""},
           {"https://host#top", ""},
           {"https://ho st", ""},
           {"https://h\xc3\xa9st", ""},
           {"javascript:alert(1)", ""},
           {"", ""},
       }) {
    auto got = NormalizeServiceURL(c.in);
    // The error can be read only from a failed result, so the ASSERT has to stop the test before
    // the text is looked at.
    if (c.out.empty()) {
      ASSERT_FALSE(got.ok()) << c.in << " -> " << *got;
      EXPECT_EQ(got.error().text().rfind("not a service address: ", 0), 0u) << got.error().text();
    } else {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.out);
    }
  }
}

TEST(ServiceAddress, SavedInItsOwnFileReadableByTheUserAlone) {
  testing::TempDir dir;
  const std::string file = dir / "service.json";
  // A missing file is no failure: loading succeeds and yields an empty value, which differs from
  // the error for an unusable file at the end of this test.
  auto none = LoadServiceAddress(file);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  ASSERT_TRUE(SaveServiceAddress(file, "https://signal.example.org/").ok());
  // The address is normalized before it is written, so the trailing slash given above is gone from
  // the file.
  EXPECT_EQ(testing::TempDir::Read(file), "{\n  \"url\": \"https://signal.example.org\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(SaveServiceAddress(file, "nonsense").ok());
  // The first star opens the result, the second the optional address inside it.
  EXPECT_EQ(**LoadServiceAddress(file), "https://signal.example.org") << "a refused address changes nothing";
  ASSERT_TRUE(SaveServiceAddress(file, "").ok());
  EXPECT_FALSE(*LoadServiceAddress(file)) << "an empty address removes it";
  // Writing the file directly bypasses the check in SaveServiceAddress, so this shows that loading
  // validates the address again.
  dir.Write("service.json", R"({"url": "ftp://x"})");
  EXPECT_FALSE(LoadServiceAddress(file).ok());
}

TEST(ServiceAddress, ServerOption) {
  // Both spellings of the option, separate and with an equals sign, yield the normalized address.
  EXPECT_EQ(ParseCommandLine({"--server", "https://a.example/"}).Server, "https://a.example");
  EXPECT_EQ(ParseCommandLine({"-l", "--server=http://127.0.0.1:9000"}).Server, "http://127.0.0.1:9000");
  // As the last argument the flag has no value to take.
  auto missing = ParseCommandLine({"--server"});
  EXPECT_TRUE(missing.Invalid);
  EXPECT_EQ(missing.Problem, "flag needs an argument: --server");
  auto bad = ParseCommandLine({"--server", "example.org"});
  EXPECT_TRUE(bad.Invalid);
  // The option's message wraps the one from NormalizeServiceURL, so its wording depends on that
  // function's prefix.
  EXPECT_EQ(bad.Problem.rfind("invalid value for --server: not a service address: example.org", 0), 0u) << bad.Problem;
}

}  // namespace
}  // namespace ottersend::app
