// The api subcommand's own lines.
#include <gtest/gtest.h>

#include "control/client/api.h"

namespace {

namespace api = control::client::api;

TEST(ApiLines, VersionAndErrorLines) {
  // These functions return the line without its line feed.
  EXPECT_EQ(api::version_line(), "{\"schema_version\":1}");
  // The keys stand in the order code, message, type, and the comparison is exact.
  EXPECT_EQ(api::err_line("not_running", "the app is not running"),
            "{\"code\":\"not_running\",\"message\":\"the app is not running\",\"type\":\"err\"}");
  // Quotes, backslashes and control characters are escaped as JSON strings require.
  EXPECT_EQ(api::err_line("read_failed", "a \"b\" c\\d\n\t\x01 \xC3\xA9"),
            "{\"code\":\"read_failed\",\"message\":\"a \\\"b\\\" c\\\\d\\n\\t\\u0001 \xC3\xA9\",\"type\":\"err\"}");
}

TEST(ApiLines, MethodRequestsAndTimeouts) {
  using std::chrono::seconds;
  // Version is answered without the app, so there is no request to send and the result is empty.
  EXPECT_FALSE(api::method_request(cli::ApiMethod::Version));
  auto status = api::method_request(cli::ApiMethod::Status);
  auto check = api::method_request(cli::ApiMethod::CheckUpdate);
  auto update = api::method_request(cli::ApiMethod::Update);
  // Fatal, because the lines below dereference the three results.
  ASSERT_TRUE(status && check && update);
  using control::protocol::encode_request;
  EXPECT_EQ(encode_request(status->request), "{\"cmd\":\"status\"}");
  // The waits differ by method: half a minute here, two minutes for check_update, ten for update.
  EXPECT_EQ(status->read_timeout, seconds(30));
  // The request uses an underscore.
  EXPECT_EQ(encode_request(check->request), "{\"cmd\":\"check_update\"}");
  EXPECT_EQ(check->read_timeout, seconds(120));
  EXPECT_EQ(encode_request(update->request), "{\"cmd\":\"update\"}");
  EXPECT_EQ(update->read_timeout, seconds(600));
}

}  // namespace
