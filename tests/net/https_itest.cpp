/*
 * Drives HttpsClient against a local TLS service that records the requests it gets and plays back
 * prepared replies or faults. A test registers replies for a path, runs the client's awaitable on
 * the fixture's io_context, then compares the result or failure text with what the service saw.
 * The recorded connection number, counted from 0, shows whether a connection was kept or dropped.
 * Time limits, trust and proxies are steered through environment variables, which have to be set
 * before the request they are meant for.
 */
#include "net/https.hpp"

#include "core/error.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/fake_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vocora::net {
namespace {

namespace asio = boost::asio;
using test::Fault;
using test::HttpReply;

// The client is declared last and so destroyed first, while the service and the io_context still
// exist.
class HttpsTest : public ::testing::Test {
  protected:
    // Runs before each test body, so a test about trust can override the variables afterwards.
    void SetUp() override { test::trust_test_ca(); }

    std::string url(const std::string& path) const { return "https://" + service.host() + path; }

    // Gives the error's text, or an empty string when the work succeeds, so a comparison with ""
    // below means the request went through.
    template <typename T>
    std::string failure_of(boost::asio::awaitable<T> work) {
        return test::failure_of(io, std::move(work));
    }

    asio::io_context io;
    test::FakeService service{"server", test::FakeService::Peer::None};
    HttpsClient client;
};

TEST_F(HttpsTest, PostsJsonWithBearerAndReturnsTheWholeBody) {
    // libcurl hands a body over in pieces, by default of at most 16 KiB, so 300000 bytes arrive in
    // many calls and have to be joined.
    std::string big(300000, 'x');
    service.on_http("/v1/echo", HttpReply::json({{"text", big}}));
    auto body =
        test::run(io, client.post_json(url("/v1/echo?x=1"), "sk-test", {{"b", 1}, {"a", "z"}}));
    EXPECT_EQ(nlohmann::json::parse(body)["text"], big);
    auto requests = service.http_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/echo?x=1");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // The keys were given as b, a and arrive as a, b: nlohmann's default object keeps its keys
    // sorted, which makes the sent text predictable.
    EXPECT_EQ(requests[0].body, R"({"a":"z","b":1})");
}

TEST_F(HttpsTest, PostsAMultipartFormWithTextAndFileParts) {
    service.on_http("/v1/audio/transcriptions", HttpReply::json({{"text", "hi"}}));
    // The length of 7 is given so that the NUL after "RIFF" and the two bytes behind it are part
    // of the file; a body handled as a C string would lose them.
    std::string wav("RIFF\0\x01\x02", 7);
    std::vector<FormPart> form{FormPart::text("model", "whisper-1"),
                               FormPart::file("file", wav, "speech.wav", "audio/wav")};
    test::run(io, client.post_form(url("/v1/audio/transcriptions"), "k", std::move(form)));
    auto fields = service.http_requests().at(0).form();
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].name, "model");
    // A text part carries no file name, which is what sets it apart from a file part.
    EXPECT_EQ(fields[0].filename, "");
    EXPECT_EQ(fields[0].data, "whisper-1");
    EXPECT_EQ(fields[1].name, "file");
    EXPECT_EQ(fields[1].filename, "speech.wav");
    EXPECT_EQ(fields[1].content_type, "audio/wav");
    EXPECT_EQ(fields[1].data, wav);
}

TEST_F(HttpsTest, StatusOutsideTwoHundredsNamesCodePhraseAndUrlWithoutCredentials) {
    struct Case {
        unsigned status;
        std::string expected;
    };
    // A 302 is reported like the others and not followed. 599 has no standard phrase, so the code
    // is followed directly by "from", without a second space.
    const std::vector<Case> cases{
        {401, "HTTP status 401 Unauthorized from POST "},
        {429, "HTTP status 429 Too Many Requests from POST "},
        {503, "HTTP status 503 Service Unavailable from POST "},
        {302, "HTTP status 302 Found from POST "},
        {599, "HTTP status 599 from POST "},
    };
    for (const auto& c : cases) {
        service.on_http("/s" + std::to_string(c.status),
                        HttpReply{c.status, "text/plain", "secret body"});
        auto address = "https://user:hunter2@" + service.host() + "/s" + std::to_string(c.status);
        auto message = failure_of(client.post_json(address, "sk-key", {}));
        // Comparing the whole message also proves that the password, the key and the reply's body
        // are not in it.
        EXPECT_EQ(message, c.expected + url("/s" + std::to_string(c.status))) << c.status;
    }
}

// 64 << 20 is 67108864 bytes, exactly the default body limit, so the size alone would not fail
// this reply; the status does.
TEST_F(HttpsTest, ErrorReplyBodyIsNotRead) {
    // More than both sockets can buffer, so the reply cannot go out unread.
    service.on_http("/big", HttpReply{500, "text/plain", std::string(64 << 20, 'e')});
    service.on_http("/ok", HttpReply::json({{"ok", true}}));
    EXPECT_EQ(failure_of(client.post_json(url("/big"), "k", {})),
              "HTTP status 500 Internal Server Error from POST " + url("/big"));
    // Waits until the service has noticed that its reply was cut off, which shows that the client
    // hung up and did not drain the body.
    EXPECT_TRUE(service.wait_for_cut_replies(1));
    // The connection with the rest of that body on it is not used again.
    EXPECT_EQ(test::run(io, client.post_json(url("/ok"), "", {})), R"({"ok":true})");
    // Connections count from 0, so 1 is a second, fresh connection.
    EXPECT_EQ(service.http_requests().back().connection, 1);
}

// Two client objects take turns, and all three requests must arrive on connection 0. A connection
// cache owned by each client would open a second one.
TEST_F(HttpsTest, RequestsShareOneConnectionAcrossClients) {
    service.on_http("/ok", HttpReply::json({{"ok", true}}));
    HttpsClient other;
    for (const HttpsClient* c : {&client, &other, &client}) {
        EXPECT_EQ(test::run(io, c->post_json(url("/ok"), "", {})), R"({"ok":true})");
    }
    EXPECT_EQ(service.connections_accepted(), 1u);
    for (const auto& request : service.http_requests()) {
        EXPECT_EQ(request.connection, 0);
    }
}

// A reply whose body was left unread must not go back to the connection
// cache: the next request would read that body as its own reply.
TEST_F(HttpsTest, ErrorReplyWithAnUnreadBodyClosesItsConnection) {
    struct Case {
        std::string body;
        bool reused;
    };
    // An empty body leaves nothing unread, so that connection may be kept even after a 500.
    const std::vector<Case> cases{
        {"", true},
        {"{\"error\":\"nope\"}", false},
    };
    int expected_connection = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.size());
        service.on_http("/fail", HttpReply{500, "application/json", c.body});
        service.on_http("/ok", HttpReply::json({{"ok", true}}));
        EXPECT_EQ(failure_of(client.post_json(url("/fail"), "k", {})),
                  "HTTP status 500 Internal Server Error from POST " + url("/fail"));
        EXPECT_EQ(test::run(io, client.post_json(url("/ok"), "", {})), R"({"ok":true})");
        // Carried over from case to case: the empty body leaves it at 0, the unread one raises it
        // to 1. The request looked at is the last one, the "/ok" sent after the failure.
        expected_connection += c.reused ? 0 : 1;
        const auto requests = service.http_requests();
        EXPECT_EQ(requests.back().connection, expected_connection);
    }
}

// The limit itself is allowed and one byte more is not: 1048576 bytes pass, 1048577 fail.
TEST_F(HttpsTest, BodyOverTheLimitFailsAndEndsTheTransfer) {
    constexpr std::size_t limit = 1 << 20;
    const HttpsClient small(limit);
    struct Case {
        std::size_t size;
        bool chunked;
    };
    // A reply with a length can be refused from its header, while a chunked one shows its size
    // only as the bytes come in, so both paths need the check at the same border.
    const std::vector<Case> cases{
        {limit, false}, {limit + 1, false}, {limit, true}, {limit + 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " with a length"));
        HttpReply reply{200, "application/octet-stream", std::string(c.size, 'a')};
        reply.chunked = c.chunked;
        service.on_http("/body", reply);
        service.on_http("/ok", HttpReply::json({{"ok", true}}));
        if (c.size <= limit) {
            EXPECT_EQ(test::run(io, small.post_json(url("/body"), "", {})).size(), c.size);
        } else {
            EXPECT_EQ(failure_of(small.post_json(url("/body"), "", {})),
                      "POST " + url("/body") + ": reply body larger than 1048576 bytes");
        }
        // Follows each case, refused or not, to show that the rest of an oversized body doesn't
        // spoil the next request.
        EXPECT_EQ(test::run(io, small.post_json(url("/ok"), "", {})), R"({"ok":true})");
    }
    // The default bound, on a reply that declares its length.
    service.on_http("/huge", HttpReply{200, "application/octet-stream",
                                       std::string(HttpsClient::MAX_BODY_BYTES + 1, 'a')});
    EXPECT_EQ(failure_of(client.post_json(url("/huge"), "", {})),
              "POST " + url("/huge") + ": reply body larger than 67108864 bytes");
}

// A line break in the key would end the Authorization header and begin another. The empty request
// list shows that the check comes before anything is sent.
TEST_F(HttpsTest, KeyThatWouldStartAnotherHeaderIsRefusedBeforeSending) {
    service.on_http("/ok", HttpReply::json({}));
    auto message = failure_of(client.post_json(url("/ok"), "sk\r\nX-Injected: 1", {}));
    EXPECT_EQ(message, "invalid character in the value of header Authorization");
    EXPECT_TRUE(service.http_requests().empty());
}

TEST_F(HttpsTest, TransportFailuresNameTheRequest) {
    for (auto fault : {Fault::Drop, Fault::Garbage}) {
        service.on_http("/f", HttpReply::failing(fault));
        auto message = failure_of(client.post_json(url("/f"), "sk-key", {}));
        // Only the start is compared, as the rest of the message differs between the two faults.
        EXPECT_EQ(message.rfind("POST " + url("/f") + ": ", 0), 0u) << message;
        EXPECT_EQ(message.find("sk-key"), std::string::npos);
    }
}

// The server may have taken a request whose kept connection it then closed
// without a word: the request fails as on a fresh connection and is not
// sent again, whatever its body.
TEST_F(HttpsTest, KeptConnectionClosedWithoutAReplyIsNotSentAgain) {
    const std::vector<std::string> kinds{"json", "form"};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind);
        const auto path = "/once-" + kind;
        service.on_http(path, HttpReply::json({{"ok", true}}));
        service.on_http(path, HttpReply::failing(Fault::Hangup));
        service.on_http(path, HttpReply::json({{"ok", true}}));
        // Builds a new awaitable for each call, because one can be awaited only once.
        auto send = [&] {
            if (kind == "json") {
                return client.post_json(url(path), "k", {{"n", 1}});
            }
            return client.post_form(url(path), "k", {FormPart::text("model", "m")});
        };
        EXPECT_EQ(test::run(io, send()), R"({"ok":true})");
        EXPECT_EQ(failure_of(send()), "POST " + url(path) + ": Empty reply from server");
        const auto requests = service.http_requests();
        // Two requests reached the service: the answered one and the one it hung up on. A silent
        // resend would have made it three and used up the last prepared reply.
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                [&](const auto& r) { return r.target == path; }),
                  2);
        // The third reply is still waiting, so this request gets it.
        EXPECT_EQ(test::run(io, send()), R"({"ok":true})");
    }
}

// SetUp has already pointed to the test CA, so the file variable is removed to make the directory
// the only source that can vouch for the service.
TEST_F(HttpsTest, TrustsACertificateDirectoryFromSslCertDir) {
    test::ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
    test::ScopedEnv dir("SSL_CERT_DIR", test::test_ca_dir().string());
    service.on_http("/ok", HttpReply::json({{"ok", true}}));
    EXPECT_EQ(failure_of(client.post_json(url("/ok"), "", {})), "");
}

// Without the file variable the test CA is unknown. The handshake fails before HTTP starts, so the
// service records no request.
TEST_F(HttpsTest, ServerOutsideTheTrustedStoreIsRefused) {
    test::ScopedEnv no_test_ca("SSL_CERT_FILE", std::nullopt);
    service.on_http("/ok", HttpReply::json({}));
    auto message = failure_of(client.post_json(url("/ok"), "", {}));
    EXPECT_NE(message.find("certificate"), std::string::npos) << message;
    EXPECT_TRUE(service.http_requests().empty());
}

// The test CA stays trusted here, so the refusal has to come from the name in the certificate and
// not from its issuer.
TEST_F(HttpsTest, CertificateForAnotherNameIsRefused) {
    test::FakeService other("other", test::FakeService::Peer::None);
    other.on_http("/ok", HttpReply::json({}));
    auto message = failure_of(client.post_json("https://" + other.host() + "/ok", "", {}));
    EXPECT_NE(message.find("certificate"), std::string::npos) << message;
    EXPECT_TRUE(other.http_requests().empty());
}

// The proxy address is a loopback port on which no proxy is expected to listen, so a request that
// goes through it fails and one that bypasses it succeeds.
TEST_F(HttpsTest, HonoursHttpsProxyAndNoProxy) {
    service.on_http("/ok", HttpReply::json({{"ok", true}}));
    test::ScopedEnv proxy("https_proxy", "http://127.0.0.1:9");
    {
        // Both spellings are removed, as libcurl reads either and the machine running the test may
        // have one set.
        test::ScopedEnv bypass("no_proxy", std::nullopt);
        test::ScopedEnv bypass_upper("NO_PROXY", std::nullopt);
        EXPECT_NE(failure_of(client.post_json(url("/ok"), "", {})), "");
    }
    test::ScopedEnv bypass("no_proxy", "127.0.0.1");
    EXPECT_EQ(failure_of(client.post_json(url("/ok"), "", {})), "");
}

TEST_F(HttpsTest, CancelledAwaitAbortsTheTransferAndTheClientStaysUsable) {
    service.on_http("/stall", HttpReply::failing(Fault::Stall));
    service.on_http("/ok", HttpReply::json({{"ok", true}}));
    // Cancelled once the service holds the request, however slow the machine.
    EXPECT_NE(test::cancel_when(io, client.post_json(url("/stall"), "", {}),
                                [&] { return service.http_requests().size() == 1; }),
              "");
    EXPECT_EQ(test::run(io, client.post_json(url("/ok"), "", {})), R"({"ok":true})");
    // The aborted exchange's connection went out of the cache with it.
    const auto requests = service.http_requests();
    // Stops the test before the second request is indexed if it never arrived.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].connection, requests[0].connection);
}

// A peer that takes the request and never answers, or answers nothing at
// all, fails it once the answer limit has passed without a byte.
TEST_F(HttpsTest, PeerSilentForTheAnswerLimitFailsTheRequestNamingItsHost) {
    // Cuts the default of 60 seconds to one, so both silent requests together take about two
    // seconds.
    test::ScopedEnv limit("VOCORA_TEST_ANSWER_SECONDS", "1");
    EXPECT_EQ(HttpsClient::answer_limit(), std::chrono::seconds(1));
    service.on_http("/stall", HttpReply::failing(Fault::Stall));
    service.on_http("/ok", HttpReply::json({{"ok", true}}));
    EXPECT_EQ(failure_of(client.post_json(url("/stall"), "", {{"q", 1}})),
              "POST " + url("/stall") + ": no answer from 127.0.0.1 for 1 s");
    EXPECT_EQ(failure_of(client.post_form(url("/stall"), "", {FormPart::text("model", "m")})),
              "POST " + url("/stall") + ": no answer from 127.0.0.1 for 1 s");
    // The two timeouts leave the client able to serve a normal request.
    EXPECT_EQ(test::run(io, client.post_json(url("/ok"), "", {})), R"({"ok":true})");
}

// The switch can only shorten the limit: "2" gives 2, while "600" is above the default and leaves
// 60. Zero, negative numbers and text with a unit, such as "2s", are ignored as well.
TEST(HttpsAnswerLimit, IsAMinuteUnlessTheTestSwitchGivesFewerWholeSeconds) {
    const std::vector<std::pair<std::optional<std::string>, long>> cases{
        {std::nullopt, 60}, {"", 60}, {"2", 2}, {"0", 60}, {"-3", 60}, {"2s", 60}, {"600", 60},
    };
    for (const auto& [value, seconds] : cases) {
        test::ScopedEnv limit("VOCORA_TEST_ANSWER_SECONDS", value);
        EXPECT_EQ(HttpsClient::answer_limit().count(), seconds) << value.value_or("unset");
    }
}

// The deadline switch caps both kinds of patience but lengthens neither. With "899" the slow
// limits fall from 900 to 899 while the usual whole stays at 80; with "80" the slow ones fall to
// 80. With "2" and "5" the usual pair is 2 and 5, and the slow limits are both 5.
TEST(HttpsPatience, UsualAndSlowUnlessTheTestSwitchesShortenThem) {
    struct Case {
        std::optional<std::string> answer, deadline;
        long quiet, whole, slow;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, 60, 80, 900}, {"2", "5", 2, 5, 5},
        {std::nullopt, "80", 60, 80, 80},          {std::nullopt, "899", 60, 80, 899},
        {std::nullopt, "0", 60, 80, 900},          {std::nullopt, "5m", 60, 80, 900},
    };
    for (const auto& c : cases) {
        test::ScopedEnv answer("VOCORA_TEST_ANSWER_SECONDS", c.answer);
        test::ScopedEnv deadline("VOCORA_TEST_DEADLINE_SECONDS", c.deadline);
        const auto usual = Patience::usual();
        const auto slow = Patience::slow();
        EXPECT_EQ(usual.quiet.count(), c.quiet) << c.deadline.value_or("unset");
        EXPECT_EQ(usual.whole.count(), c.whole) << c.deadline.value_or("unset");
        // Slow patience has a quiet limit as long as its whole deadline, so silence alone doesn't
        // end it early.
        EXPECT_EQ(slow.quiet.count(), c.slow) << c.deadline.value_or("unset");
        EXPECT_EQ(slow.whole.count(), c.slow) << c.deadline.value_or("unset");
    }
}

// A body that drips keeps the quiet limit from ever firing, so the whole
// deadline ends it; the slow patience (the flex tier's) waits out a silence
// the usual one cuts, and still ends a drip.
TEST_F(HttpsTest, EveryRequestEndsWithinItsPatienceAndASlowOneWaitsLonger) {
    // With these switches the usual patience is 1 s of quiet and 3 s in all, and the slow one is 3
    // s for both.
    test::ScopedEnv answer("VOCORA_TEST_ANSWER_SECONDS", "1");
    test::ScopedEnv deadline("VOCORA_TEST_DEADLINE_SECONDS", "3");
    HttpReply dripping = HttpReply::json({{"text", std::string(40, 'x')}});
    // The pieces come 400 ms apart, well inside the 1 s quiet limit, so only the 3 s deadline can
    // end the transfer.
    dripping.drip = std::chrono::milliseconds(400);
    HttpReply late = HttpReply::json({{"ok", true}});
    // Two seconds lie between the limits: the usual patience gives up after 1 s, while the slow
    // one still has a second left when the reply comes.
    late.delay = std::chrono::milliseconds(2000);
    service.on_http("/drip", dripping);
    service.on_http("/late", late);
    struct Case {
        std::string path;
        bool slow;
        std::string failure;
    };
    const std::vector<Case> cases{
        {"/drip", false, ": no complete reply from 127.0.0.1 within 3 s"},
        {"/drip", true, ": no complete reply from 127.0.0.1 within 3 s"},
        {"/late", false, ": no answer from 127.0.0.1 for 1 s"},
        {"/late", true, ""},
    };
    for (const auto& c : cases) {
        HttpsRequest request;
        request.url = url(c.path);
        request.json = nlohmann::json::object();
        if (c.slow) {
            // slow() works out its limits from the switches when it is called, so it has to come
            // after the variables are set above.
            request.patience = Patience::slow();
        }
        const auto failure = failure_of(client.send(std::move(request)));
        EXPECT_EQ(failure, c.failure.empty() ? "" : "POST " + url(c.path) + c.failure)
            << c.path << (c.slow ? " slow" : "");
    }
}

// The header's value comes back whole, parameters included, so a caller can still see the rate. A
// reply with an empty type gives an empty string and is not an error.
TEST_F(HttpsTest, ReplyKeepsItsContentType) {
    service.on_http("/pcm", HttpReply{200, "audio/pcm; rate=24000", "\x01\x02"});
    service.on_http("/none", HttpReply{200, "", "x"});
    HttpsRequest request;
    request.url = url("/pcm");
    EXPECT_EQ(test::run(io, client.send(request)).content_type, "audio/pcm; rate=24000");
    request.url = url("/none");
    EXPECT_EQ(test::run(io, client.send(request)).content_type, "");
}

// A throw in libcurl's write callback or in the driver thread's body fails the
// request it hit, with the request named, and the client goes on serving. The
// hook is read once per process, so each case runs in a child of its own.
using HttpsDeathTest = HttpsTest;

TEST_F(HttpsDeathTest, AThrowInACallbackOrTheDriverFailsTheRequestAndTheClientGoesOn) {
    // In this style gtest starts the test program afresh for each child, which then runs this test
    // up to its own case. That gives the child an unread hook, and avoids a bare fork while other
    // threads run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    service.on_http("/v1/body", HttpReply::json({{"a", 1}}));
    HttpReply empty;
    // A 204 has no body, so the write callback isn't called for the second request. That is why
    // "curl-write" expects "ok" there, while the fault in the driver thread hits both requests.
    empty.status = 204;
    service.on_http("/v1/empty", empty);
    struct Case {
        const char* site;
        // What the second request, a reply without a body, gives.
        std::string after;
    };
    const std::vector<Case> cases{
        {"curl-write", "ok"},
        {"curl-thread", "GET https://[^ ]+/v1/empty: injected failure in curl-thread"},
    };
    // The pattern is anchored at both ends, so the child's stderr may hold these two lines and
    // nothing else; "[^ ]+" stands for the host, whose port varies. The variable is set inside the
    // child and doesn't reach the parent.
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                setenv("VOCORA_TEST_THROW", c.site, 1);
                std::cerr << failure_of(client.post_json(url("/v1/body"), "k", {{"q", 1}})) << "\n";
                HttpsRequest request;
                request.method = "GET";
                request.url = url("/v1/empty");
                auto failure = failure_of(client.send(std::move(request)));
                std::cerr << (failure.empty() ? "ok" : failure) << std::endl;
                std::exit(0);
            },
            ::testing::ExitedWithCode(0),
            "^POST https://[^ ]+/v1/body: injected failure in " + std::string(c.site) + "\n" +
                c.after + "\n$")
            << c.site;
    }
}

} // namespace
} // namespace vocora::net
