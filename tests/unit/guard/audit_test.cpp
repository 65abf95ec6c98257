#include "guard/audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "guard/manager.h"
#include "support/testsupport.h"
#include "support/regex_matchers.h"

namespace guard {
namespace {

using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

const std::string kSecretPath = "secretpath0123456789abcdef0123456789abcdef";

class AuditTest : public ::testing::Test {
 protected:
  testsupport::IsolatedSettings settings;
  std::unique_ptr<Manager> m;

  void SetUp() override {
    m = NewManager({.reloadPeriod = std::chrono::hours(1)}).value();
    Config c = m->Get();
    c.SecretPath = kSecretPath;
    c.TunnelToken = "cf-token-value";
    ASSERT_TRUE(m->Save(c));
  }

  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(m->AuditPath()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

struct MaskCase {
  const char* name;
  std::string in;
  std::string out;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class Masking : public AuditTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(Masking, HidesSecrets) { EXPECT_EQ(m->RedactAuditText(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Table, Masking,
    ::testing::Values(
        MaskCase{"SecretPath", "POST /" + kSecretPath + "/x", "POST /[已隐藏]/x"},
        MaskCase{"TunnelTokenTwice", "a cf-token-value b cf-token-value", "a [已隐藏] b [已隐藏]"},
        MaskCase{"NothingForEmptyToken", "plain words stay", "plain words stay"},
        MaskCase{"BearerThenKey", "Authorization: Bearer abc.def-123", "Authorization: [已隐藏] [已隐藏]"},
        MaskCase{"BearerAlone", "send bearer xyz=/+ now", "send Bearer [已隐藏] now"},
        MaskCase{"QueryKey", "api_key=abc123&user=bob", "api_key=[已隐藏]&user=bob"},
        MaskCase{"QuotedValue", "password: \"two words\" rest", "password: [已隐藏] rest"},
        MaskCase{"SingleQuoted", "'secret' = 'x y'", "'secret' = [已隐藏]"},
        MaskCase{"JsonStyle", R"({"access_token":"abc","n":1})", R"({"access_token":[已隐藏],"n":1})"},
        MaskCase{"SuffixKey", "exit_code=1", "exit_code=[已隐藏]"},
        MaskCase{"StateAndCode", "state=xyz;code=abc,next", "state=[已隐藏];code=[已隐藏],next"},
        MaskCase{"UrlCredentials", "https://user:pa55@example.org/path", "https://[已隐藏]@example.org/path"},
        MaskCase{"UrlWithoutPassword", "http://example.org/a@b", "http://example.org/a@b"}),
    [](const auto& info) { return std::string(info.param.name); });

// Secrets in the shapes they take in commands, headers, config files and URLs;
// next to them, look-alikes the owner needs to read in clear.
INSTANTIATE_TEST_SUITE_P(
    MoreShapes, Masking,
    ::testing::Values(
        // Credentials after an Authorization key, in header, JSON and curl form.
        MaskCase{"BasicHeader", "Authorization: Basic dXNlcjpwYXNz", "Authorization: [已隐藏] [已隐藏]"},
        MaskCase{"BasicPaddedJson", R"({"authorization": "Basic dXNlcjpwYXNzd29yZA=="})",
                 R"({"authorization": [已隐藏]})"},
        MaskCase{"BasicCurl", "curl -H 'Authorization: Basic dXNlcjpwYXNz' https://api.example.org/v1",
                 "curl -H 'Authorization: [已隐藏] [已隐藏]' https://api.example.org/v1"},
        MaskCase{"TokenCurlDoubleQuoted", R"(curl -H "Authorization: Token 9944b09199c62bcf9418ad846dd0e4bb" -X GET)",
                 R"(curl -H "Authorization: [已隐藏] [已隐藏]" -X GET)"},
        MaskCase{"TokenParams", R"(Authorization: Token token="abc", user="bob")", "Authorization: [已隐藏] [已隐藏]"},
        MaskCase{"DigestHeader",
                 R"(Authorization: Digest username="Mufasa", realm="a@b.org", nonce="dcd98b", uri="/dir/index.html", )"
                 R"(qop=auth, nc=00000001, cnonce="0a4f113b", response="6629fae49393a053" then)",
                 "Authorization: [已隐藏] [已隐藏] then"},
        MaskCase{"DigestEscapedInJson", R"({"Authorization":"Digest username=\"bob\", response=\"6629fae4\"","n":1})",
                 R"({"Authorization":[已隐藏],"n":1})"},
        MaskCase{"NegotiateProxy", "Proxy-Authorization: Negotiate YIIGhgYGKwYBBQUCoIIGejCCBnag==",
                 "Proxy-Authorization: [已隐藏] [已隐藏]"},
        MaskCase{"BearerJson", R"({"Authorization":"Bearer abc"})", R"({"Authorization":[已隐藏]})"},
        // Passwords in URLs of any scheme; scheme and host stay.
        MaskCase{"Postgres", "psql postgres://app:s3cr3t@db.internal:5432/app",
                 "psql postgres://[已隐藏]@db.internal:5432/app"},
        MaskCase{"Postgresql", "postgresql://u:p@h/db", "postgresql://[已隐藏]@h/db"},
        MaskCase{"MysqlUrl", "jdbc:mysql://root:pw@127.0.0.1:3306/db", "jdbc:mysql://[已隐藏]@127.0.0.1:3306/db"},
        MaskCase{"RedisEmptyUser", "redis://:hunter2@cache:6379/0", "redis://[已隐藏]@cache:6379/0"},
        MaskCase{"AmqpAndFtp", "amqp://guest:guest@rabbit/vhost ftp://u:p@files.example.org/",
                 "amqp://[已隐藏]@rabbit/vhost ftp://[已隐藏]@files.example.org/"},
        MaskCase{"MongoSrv", "mongodb+srv://admin:pw@cluster0.example.net/test",
                 "mongodb+srv://[已隐藏]@cluster0.example.net/test"},
        MaskCase{"HttpsEmptyUser", "https://:tok@host/x", "https://[已隐藏]@host/x"},
        MaskCase{"OwnTokenAsUrlPassword", "redis://:cf-token-value@h", "redis://[已隐藏]@h"},
        MaskCase{"UrlsWithoutPassword", "postgres://db.internal:5432/app ssh://git@host:22/repo redis://cache:6379",
                 "postgres://db.internal:5432/app ssh://git@host:22/repo redis://cache:6379"},
        // Key names the older rule misses.
        MaskCase{"AwsEnv", "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG aws s3 ls",
                 "AWS_SECRET_ACCESS_KEY=[已隐藏] aws s3 ls"},
        MaskCase{"AwsIniKeepsKeyId",
                 "[default]\naws_access_key_id = AKIAEXAMPLE\naws_secret_access_key = wJalr/K7MDENG\n",
                 "[default]\naws_access_key_id = AKIAEXAMPLE\naws_secret_access_key = [已隐藏]\n"},
        MaskCase{"S3AndPrivateKeys", "secret_key=abc&access_key=def&private_key=ghi",
                 "secret_key=[已隐藏]&access_key=[已隐藏]&private_key=[已隐藏]"},
        MaskCase{"PrivateKeyJson", R"({"private_key":"-----BEGIN KEY-----","n":1})", R"({"private_key":[已隐藏],"n":1})"},
        MaskCase{"Passwd", "db_passwd=hunter2 user=bob", "db_passwd=[已隐藏] user=bob"},
        MaskCase{"ClientSecretAssigned", "client_secret=abc", "client_secret=[已隐藏]"},
        MaskCase{"ClientSecretJson", R"({"client_secret":"abc"})", R"({"client_secret":[已隐藏]})"},
        MaskCase{"ClientSecretOption", "login --client-secret abc --verbose", "login --client-secret [已隐藏] --verbose"},
        MaskCase{"ClientSecretOptionAssigned", "login --client-secret=abc", "login --client-secret=[已隐藏]"},
        MaskCase{"PasswordOptionQuoted", R"(--password "two words" --token t1 x)", "--password [已隐藏] --token [已隐藏] x"},
        MaskCase{"OptionFollowedByOption", "psql --no-password -h db", "psql --no-password -h db"},
        // Passwords on MySQL/MariaDB and sshpass command lines.
        MaskCase{"MysqlGluedPassword", "mysql -h db -u root -pS3cret app", "mysql -h db -u root -p[已隐藏] app"},
        MaskCase{"MysqlPromptsForPassword", "mysql -u root -p app", "mysql -u root -p app"},
        MaskCase{"MysqlPortStays", "mysql -P 3306 -pX", "mysql -P 3306 -p[已隐藏]"},
        MaskCase{"MysqldumpQuoted", "mysqldump -uroot -p'a b' app > dump.sql",
                 "mysqldump -uroot -p[已隐藏] app > dump.sql"},
        MaskCase{"Mysqladmin", "/usr/bin/mysqladmin -pPW status", "/usr/bin/mysqladmin -p[已隐藏] status"},
        MaskCase{"MysqlAfterQuotedSemicolon", R"(mysql -e "use app; select 1" -pPW)",
                 R"(mysql -e "use app; select 1" -p[已隐藏])"},
        MaskCase{"MysqlPipedToMysql", "mysqldump -pA db | mysql -pB db2", "mysqldump -p[已隐藏] db | mysql -p[已隐藏] db2"},
        MaskCase{"NextCommandKeepsItsP", "mysql app < q.sql; ssh -p2222 host && mysql -pX && nc -p1234 h",
                 "mysql app < q.sql; ssh -p2222 host && mysql -p[已隐藏] && nc -p1234 h"},
        MaskCase{"SshpassSeparate", "sshpass -p 'pa ss' ssh -p 22 user@host", "sshpass -p [已隐藏] ssh -p 22 user@host"},
        MaskCase{"SshpassGlued", "sshpass -pPW scp f host:", "sshpass -p[已隐藏] scp f host:"},
        MaskCase{"SshpassAfterOption", "sshpass -v -p PW ssh h", "sshpass -v -p [已隐藏] ssh h"},
        MaskCase{"SshpassFromEnvKeepsSshPort", "sshpass -e ssh -p 22 h", "sshpass -e ssh -p 22 h"},
        // Texts to leave alone.
        MaskCase{"OtherProgramsPort", "docker run -p 8080:80 nginx; python -m http.server -p 8080",
                 "docker run -p 8080:80 nginx; python -m http.server -p 8080"},
        MaskCase{"WordPassword", "the password is required", "the password is required"},
        MaskCase{"WorkingDirectory", "PWD=/home/x", "PWD=/home/x"},
        MaskCase{"EtcPasswd", "cat: /etc/passwd: Permission denied", "cat: /etc/passwd: Permission denied"},
        MaskCase{"BasicUsage", "see Basic usage: run it", "see Basic usage: run it"},
        MaskCase{"PlainUrl", "https://example.org/path?q=1", "https://example.org/path?q=1"},
        // Together with the older rules.
        MaskCase{"CurlWithEverything", "curl -H 'Authorization: Basic dXNlcg==' https://u:p@h/x?api_key=k&state=s",
                 "curl -H 'Authorization: [已隐藏] [已隐藏]' https://[已隐藏]@h/x?api_key=[已隐藏]&state=[已隐藏]"},
        MaskCase{"ShellWithEverything",
                 R"(PGPASSWORD=pw psql postgres://app:pw2@db/app && mysql -uroot -pPW -e "select 1")",
                 R"(PGPASSWORD=[已隐藏] psql postgres://[已隐藏]@db/app && mysql -uroot -p[已隐藏] -e "select 1")"}),
    [](const auto& info) { return std::string(info.param.name); });

// Passwords on curl, docker and openssl command lines, tokens recognisable by
// their shape alone, cookies, private-key blocks and user:password@ without a
// scheme; next to them, what the owner needs to read in clear.
INSTANTIATE_TEST_SUITE_P(
    CommandsAndTokenShapes, Masking,
    ::testing::Values(
        MaskCase{"CurlUser", "curl -u admin:S3cret https://api.example.org",
                 "curl -u admin:[已隐藏] https://api.example.org"},
        MaskCase{"CurlUserLong", "curl --user admin:S3cret -X POST https://x", "curl --user admin:[已隐藏] -X POST https://x"},
        MaskCase{"CurlUserAssigned", "curl --user=admin:S3cret https://x", "curl --user=admin:[已隐藏] https://x"},
        MaskCase{"CurlUserQuoted", "curl -H 'Accept: x' -u 'admin:two words' https://x",
                 "curl -H 'Accept: x' -u 'admin:[已隐藏]' https://x"},
        MaskCase{"CurlUserInCluster", "curl -su admin:pw https://x", "curl -su admin:[已隐藏] https://x"},
        MaskCase{"CurlUserGlued", "curl -uadmin:pw https://x", "curl -uadmin:[已隐藏] https://x"},
        // Without a password curl asks for one: nothing to hide.
        MaskCase{"CurlUserPrompts", "curl -u admin https://x:8443/a", "curl -u admin https://x:8443/a"},
        MaskCase{"OtherUserOptionsStay", "sort -u a.txt; git push -u origin main:main; docker run --user 1000:1000 img",
                 "sort -u a.txt; git push -u origin main:main; docker run --user 1000:1000 img"},
        MaskCase{"CurlUserAgentStays", "curl --user-agent=a:b https://x", "curl --user-agent=a:b https://x"},
        MaskCase{"DockerLoginShort", "docker login -u bot -p S3cret registry.example.org",
                 "docker login -u bot -p [已隐藏] registry.example.org"},
        MaskCase{"DockerLoginGlued", "podman login -pS3cret quay.io", "podman login -p[已隐藏] quay.io"},
        MaskCase{"DockerLoginLong", "docker login --username bot --password S3cret ghcr.io",
                 "docker login --username bot --password [已隐藏] ghcr.io"},
        MaskCase{"DockerLoginStdinStays", "docker login -u bot --password-stdin ghcr.io && docker run -p 80:80 x",
                 "docker login -u bot --password-stdin ghcr.io && docker run -p 80:80 x"},
        MaskCase{"GitHubClassic", "GH=ghp_aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY3z0A gh api /user", "GH=[已隐藏] gh api /user"},
        MaskCase{"GitHubOAuthInJson", R"({"t":"gho_aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY3z0A"})", R"({"t":"[已隐藏]"})"},
        MaskCase{"GitHubFineGrained", "use github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz now",
                 "use [已隐藏] now"},
        MaskCase{"AwsKeyWithSecret", "AKIAIOSFODNN7EXAMPLE wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                 "[已隐藏] [已隐藏]"},
        MaskCase{"AwsKeyWithSecretCsv", "bot,AKIAIOSFODNN7EXAMPLE,wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
                 "bot,[已隐藏],[已隐藏]\n"},
        MaskCase{"AwsKeyIdAlone", "aws_access_key_id=AKIAIOSFODNN7EXAMPLE region=x", "aws_access_key_id=[已隐藏] region=x"},
        MaskCase{"OpenAiKey", "export OPENAI=sk-proj-abcDEF0123456789ghijklmnop", "export OPENAI=[已隐藏]"},
        MaskCase{"SlackTokens", "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx xoxp-1234-5678-abcdefghij",
                 "[已隐藏] [已隐藏]"},
        MaskCase{"GitLabToken", "glab auth login -t glpat-AbCdEfGhIjKlMnOpQrSt", "glab auth login -t [已隐藏]"},
        MaskCase{"GoogleApiKey", "maps?k=AIzaSyA-1234567890abcdefghijklmnopqrstu&z=1", "maps?k=[已隐藏]&z=1"},
        MaskCase{"WordsLikeTokensStay", "task-list sk-learn disk-usage-report-generator-v2 ghp_x AKIA1 xoxb- risk-free",
                 "task-list sk-learn disk-usage-report-generator-v2 ghp_x AKIA1 xoxb- risk-free"},
        MaskCase{"HttpsTokenAsUser", "git clone https://0123abcd9876@git.example.org/r.git",
                 "git clone https://[已隐藏]@git.example.org/r.git"},
        MaskCase{"HttpQueryAtStays", "http://example.org/?q=a@b https://example.org#x@y",
                 "http://example.org/?q=a@b https://example.org#x@y"},
        MaskCase{"OpensslPassin", "openssl rsa -in k.pem -passin pass:S3cret -out k2.pem",
                 "openssl rsa -in k.pem -passin pass:[已隐藏] -out k2.pem"},
        MaskCase{"OpensslPassoutQuoted", "openssl pkcs12 -export -passout 'pass:two words' -out a.p12",
                 "openssl pkcs12 -export -passout 'pass:[已隐藏]' -out a.p12"},
        MaskCase{"OpensslFromEnvStays", "openssl enc -pass env:PW -passin file:pw.txt -in a",
                 "openssl enc -pass env:PW -passin file:pw.txt -in a"},
        MaskCase{"CookieHeader", "curl -H 'Cookie: session=abc123; theme=dark' https://x",
                 "curl -H 'Cookie: [已隐藏]' https://x"},
        MaskCase{"SetCookie", "Set-Cookie: sid=abc; Path=/; HttpOnly\r\nContent-Type: text/html",
                 "Set-Cookie: [已隐藏]\r\nContent-Type: text/html"},
        MaskCase{"CookieJson", R"({"Cookie":"a=b; c=d","n":1})", R"({"Cookie":[已隐藏],"n":1})"},
        MaskCase{"CookieWordsStay", "accept cookies? the cookie jar is ./jar.txt", "accept cookies? the cookie jar is ./jar.txt"},
        MaskCase{"PemBlock", "got\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nabc=\n-----END RSA PRIVATE KEY-----\ndone",
                 "got\n-----BEGIN RSA PRIVATE KEY-----[已隐藏]-----END RSA PRIVATE KEY-----\ndone"},
        MaskCase{"OpensshBlock", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----",
                 "-----BEGIN OPENSSH PRIVATE KEY-----[已隐藏]-----END OPENSSH PRIVATE KEY-----"},
        MaskCase{"PemEscapedInJson", R"({"k":"-----BEGIN EC PRIVATE KEY-----\nMHcC\n-----END EC PRIVATE KEY-----\n"})",
                 R"({"k":"-----BEGIN EC PRIVATE KEY-----[已隐藏]-----END EC PRIVATE KEY-----\n"})"},
        // A block cut off before its end line: everything after the header goes.
        MaskCase{"PemWithoutEnd", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIEvQIBADANBg",
                 "-----BEGIN ENCRYPTED PRIVATE KEY-----[已隐藏]"},
        MaskCase{"PublicBlocksStay", "-----BEGIN PUBLIC KEY-----\nMIIBIj\n-----END PUBLIC KEY-----\n-----BEGIN CERTIFICATE-----",
                 "-----BEGIN PUBLIC KEY-----\nMIIBIj\n-----END PUBLIC KEY-----\n-----BEGIN CERTIFICATE-----"},
        MaskCase{"UserinfoInSharePath", "mount -t cifs //bob:S3cret@fileserver/share /mnt",
                 "mount -t cifs //[已隐藏]@fileserver/share /mnt"},
        MaskCase{"UserinfoWithoutScheme", "git remote add o deploy:S3cret@git.example.org/r.git; http_proxy=u:p@proxy:3128",
                 "git remote add o [已隐藏]@git.example.org/r.git; http_proxy=[已隐藏]@proxy:3128"},
        MaskCase{"HostPathsStay", "scp a.txt bob@host:/tmp/x; ssh git@github.com; cat /etc/passwd",
                 "scp a.txt bob@host:/tmp/x; ssh git@github.com; cat /etc/passwd"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuditTest, SecretsAreMaskedBeforeTheCut) {
  // The AWS pair straddles character 800: masked whole first, then cut, so no
  // part of either shows and the cut falls after the masks.
  const std::string before = std::string(760, 'x') + " ";
  const std::string text = before + "AKIAIOSFODNN7EXAMPLE wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY" + std::string(100, 'y');
  EXPECT_EQ(m->RedactAuditText(text), before + "[已隐藏] [已隐藏]" + std::string(28, 'y') + "…");
  // A private-key block whose end line lies beyond the cut.
  const std::string pem = std::string(700, 'x') + "-----BEGIN PRIVATE KEY-----\n" + std::string(200, 'Q') +
                          "\n-----END PRIVATE KEY-----";
  EXPECT_EQ(m->RedactAuditText(pem), std::string(700, 'x') + "-----BEGIN PRIVATE KEY-----[已隐藏]-----END PRIVATE KEY-----");
}

TEST_F(AuditTest, LongTextsAreCutAt800Characters) {
  EXPECT_EQ(m->RedactAuditText(std::string(800, 'x')), std::string(800, 'x'));
  EXPECT_EQ(m->RedactAuditText(std::string(1000, 'x')), std::string(800, 'x') + "…");
  // Characters, not bytes: 801 three-byte characters become 800 of them.
  std::string wide;
  for (int i = 0; i < 801; ++i) wide += "中";
  std::string want;
  for (int i = 0; i < 800; ++i) want += "中";
  EXPECT_EQ(m->RedactAuditText(wide), want + "…");
}

TEST_F(AuditTest, RecordLineFormat) {
  AuditEntry e;
  e.Timestamp = "2025-03-01T08:09:10Z";
  e.Action = "tools/call";
  e.Tool = "read_file";
  e.Target = "/w/<a>&b\u2028" + kSecretPath + "\xff";
  e.Verdict = "ALLOWED";
  m->LogAudit(e);
  e.OperationID = "op1";
  e.ClientName = "client token=abc";
  e.ClientVersion = "1.0";
  e.Phase = "finished";
  e.StartedAt = "2025-03-01T08:09:09.5+08:00";
  e.Reason = "note";
  e.DurationMs = 42;
  e.Target = "t";
  m->LogAudit(e);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"timestamp":"2025-03-01T08:09:10Z","action":"tools/call","tool":"read_file",)"
            R"("target":"/w/\u003ca\u003e\u0026b\u2028[已隐藏]\ufffd","verdict":"ALLOWED","duration_ms":0})");
  EXPECT_EQ(lines[1],
            R"({"operation_id":"op1","client_name":"client token=[已隐藏]","client_version":"1.0","phase":"finished",)"
            R"("started_at":"2025-03-01T08:09:09.5+08:00","timestamp":"2025-03-01T08:09:10Z","action":"tools/call",)"
            R"("tool":"read_file","target":"t","verdict":"ALLOWED","reason":"note","duration_ms":42})");
  if (auto mode = testsupport::PosixMode(m->AuditPath())) {
    EXPECT_EQ(*mode, 0600u);
  }
}

TEST_F(AuditTest, EmptyTimestampGetsCurrentUtcTime) {
  AuditEntry e;
  e.Action = "activity";
  e.Verdict = "RUNNING";
  m->LogAudit(e);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testsupport::FullyMatches(R"(\{"timestamp":"20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z",.*)"));
}

TEST_F(AuditTest, AppendsToWhatIsThere) {
  testsupport::WriteFile(m->AuditPath(), "earlier line\n");
  AuditEntry e;
  e.Action = "activity";
  m->LogAudit(e);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
}

TEST_F(AuditTest, UnwritableLogLosesTheRecordQuietly) {
  std::filesystem::create_directories(m->AuditPath());  // a directory where the file should be
  AuditEntry e;
  e.Action = "activity";
  m->LogAudit(e);  // must return normally
  EXPECT_TRUE(std::filesystem::is_directory(m->AuditPath()));
}

TEST_F(AuditTest, ConcurrentRecordsStayWholeLines) {
  constexpr int kThreads = 8, kEach = 300;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          AuditEntry e;
          e.Action = "tools/call";
          e.OperationID = std::to_string(t) + "-" + std::to_string(i);
          e.Target = std::string(700, static_cast<char>('a' + t));
          m->LogAudit(e);
        }
      });
    }
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> ids;
  for (const auto& line : lines) {
    auto doc = base::json::Parse(line);
    ASSERT_TRUE(doc) << line.substr(0, 80);
    const auto* target = doc->Find("target");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->AsString(), std::string(700, target->AsString()[0]));
    ids.insert(doc->Find("operation_id")->AsString());
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace guard
