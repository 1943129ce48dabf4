/*
 * Turns text into 24 kHz speech over a Realtime websocket. A conversation splits the text into
 * parts and sends them one at a time; the events of each response are read until it ends, and
 * their decoded audio gathers in one buffer that becomes the samples. The connection is kept
 * between parts and replies, and dropped on any failure so that leftovers cannot mix with the next
 * response. A loss before any answer on a kept connection is retried once, while other failures
 * reach the caller.
 */
#include "providers/openai/tts.hpp"

#include "core/base64.hpp"
#include "core/dsp.hpp"
#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/speakable.hpp"
#include "core/within.hpp"
#include "net/hosts.hpp"
#include "net/https.hpp"
#include "net/websocket.hpp"
#include "providers/openai/realtime_connect.hpp"
#include "providers/openai/realtime_events.hpp"
#include "providers/reply_status.hpp"

#include <algorithm>
#include <exception>
#include <iostream>
#include <optional>
#include <utility>

namespace vocora::providers::openai::tts {
namespace asio = boost::asio;
using nlohmann::json;
using std::chrono::milliseconds;

struct Voice {
    std::string api_key;
    std::string model;
    std::string voice;
    Limits limits;
};

namespace {

constexpr std::uint32_t audio_rate = 24000;
constexpr std::size_t MAX_AUDIO_BYTES = core::dsp::MAX_AUDIO_SAMPLES_24K * 2;

// Voice, model and reading instructions are set here for the whole session, which is why
// `read_request` carries only the text.
json session_update_of(const Voice& voice) {
    json output{{"format", {{"type", "audio/pcm"}, {"rate", audio_rate}}}, {"voice", voice.voice}};
    // No audio goes up, so nothing is to listen for turns.
    json audio{{"input", {{"turn_detection", nullptr}}}, {"output", std::move(output)}};
    json session{{"type", "realtime"},
                 {"model", voice.model},
                 {"output_modalities", json::array({"audio"})},
                 {"instructions", std::string(READ_ALOUD) + " " + std::string(TTS_STYLE)},
                 {"audio", std::move(audio)}};
    return json{{"type", "session.update"}, {"session", std::move(session)}};
}

// A missing member yields a shared null instead of an error, so lookups can be chained through
// absent objects. The result is a reference, so `object` must outlive its use.
const json& member(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) {
        return none;
    }
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

// Missing, non-text and blank members all come back empty, so callers need just one test.
std::string text_of(const json& object, const char* key) {
    const auto* text = realtime::string_member(object, key);
    return text ? std::string(core::text::trim(*text)) : std::string();
}

// The service's own words for a failure (its message, else its code) under
// `what`, so that the failure reply says them.
[[noreturn]] void service_failure(const std::string& what, const json& error) {
    auto said = text_of(error, "message");
    if (said.empty()) {
        said = text_of(error, "code");
    }
    if (said.empty()) {
        throw Error(what);
    }
    // Thrown and caught on the spot so that `rethrow_with_context` has a current exception to put
    // `what` around.
    try {
        throw Error(std::move(said));
    } catch (...) {
        rethrow_with_context(what);
    }
}

std::string whole_seconds(milliseconds span) {
    // Rounds up, so a limit of 1500 ms reads as 2 (2499 / 1000) and one of 1 ms as 1 rather than
    // 0.
    return std::to_string((span.count() + 999) / 1000);
}

// The speech of one reply as it comes, at most MAX_AUDIO_BYTES: past them
// the rest is cut, with one line on stderr, rather than the reply lost.
class Audio {
  public:
    void append(std::vector<std::uint8_t> bytes) {
        if (cut_) {
            return;
        }
        // The stored bytes never exceed the maximum, so the subtraction cannot wrap. With 10 bytes
        // of room, a chunk of 16 is cut to 10 and later chunks are dropped.
        if (bytes.size() > MAX_AUDIO_BYTES - bytes_.size()) {
            bytes.resize((MAX_AUDIO_BYTES - bytes_.size()) & ~std::size_t{1});
            cut_ = true;
            std::cerr << "OpenAI speech longer than " << core::dsp::MAX_AUDIO_SECONDS
                      << " s: the rest is cut" << std::endl;
        }
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }
    // True only once something was cut. A buffer filled exactly to the maximum is not yet full in
    // this sense.
    bool full() const { return cut_; }
    std::vector<std::int16_t> samples() const { return core::dsp::pcm16_le_to_samples(bytes_); }

  private:
    std::vector<std::uint8_t> bytes_;
    bool cut_ = false;
};

// The end of a response: what its status says beyond "completed".
void finish(const json& response) {
    const auto status = text_of(response, "status");
    const auto& details = member(response, "status_details");
    // A response without a status counts as completed.
    if (status.empty() || status == "completed") {
        return;
    }
    if (status == "incomplete") {
        // What came is spoken; the line says it is not all there was.
        std::cerr << cut_short_line("OpenAI speech", text_of(details, "reason")) << std::endl;
        return;
    }
    // `service_failure` does not return, so what follows handles the remaining statuses, such as
    // "cancelled".
    if (status == "failed") {
        service_failure("OpenAI speech failed", member(details, "error"));
    }
    const auto reason = text_of(details, "reason");
    throw Error(core::text::peer_line("OpenAI speech " + status +
                                      (reason.empty() ? std::string() : " (" + reason + ")")));
}

// Takes one event of a response into `audio`; true at the response's end.
bool take(const json& event, Audio& audio) {
    const auto* type = realtime::string_member(event, "type");
    if (!type) {
        return false;
    }
    // Both event names carry the same base64 audio and are treated alike. A delta that is missing
    // or not text is passed over.
    if (*type == "response.output_audio.delta" || *type == "response.audio.delta") {
        if (const auto* delta = realtime::string_member(event, "delta")) {
            audio.append(with_context("decode realtime audio",
                                      [&] { return core::base64::decode(*delta); }));
        }
        return false;
    }
    if (*type == "error") {
        // Ends the request by throwing, even when audio has already come.
        service_failure("OpenAI speech error", member(event, "error"));
    }
    if (*type == "response.done") {
        // `finish` throws for a failed response, so true means that the audio gathered so far is
        // to be used.
        finish(member(event, "response"));
        return true;
    }
    return false;
}

// One conversation's speech on one connection, opened at its first reply.
class Conversation final : public Synthesizer {
  public:
    explicit Conversation(std::shared_ptr<const Voice> voice) : voice_(std::move(voice)) {}

    asio::awaitable<std::vector<std::int16_t>> synthesize(std::string_view text) override {
        Audio audio;
        // The parts share one buffer, which joins their audio in order. Once it has been cut,
        // further parts are not requested, as their audio would be dropped anyway. Text that
        // yields no parts returns no samples and opens no connection.
        for (const auto& part : core::speakable::speech_parts(text, MAX_PART_CHARS)) {
            if (audio.full()) {
                break;
            }
            co_await speak(part, audio);
        }
        co_return audio.samples();
    }

  private:
    asio::awaitable<void> speak(const std::string& part, Audio& audio);
    // The failure when the connection turned out gone before any answer
    // came; null once the response has ended.
    asio::awaitable<std::exception_ptr> request(const std::string& part, Audio& audio);
    // Whether the kept connection still stands; what it brought while no
    // reply was asked for is dropped.
    bool still_open();
    milliseconds quiet_limit() const;
    milliseconds whole_limit() const;

    std::shared_ptr<const Voice> voice_;
    // Null before the first part and after a failure; `speak` opens a connection whenever it finds
    // none.
    std::unique_ptr<net::WebSocket> socket_;
};

asio::awaitable<void> Conversation::speak(const std::string& part, Audio& audio) {
    try {
        if (socket_ && !still_open()) {
            socket_.reset();
        }
        // Noted before the request because only a kept connection earns a second try. A loss on a
        // new one goes to the caller.
        const bool fresh = !socket_;
        if (fresh) {
            socket_ = co_await realtime::open_socket(
                voice_->api_key, voice_->model, session_update_of(*voice_), voice_->limits.setup);
        }
        // A returned failure means that no message had arrived, so `audio` holds nothing of this
        // part and asking again cannot repeat speech.
        auto lost = co_await request(part, audio);
        if (lost && !fresh) {
            // A kept connection the service had ended meanwhile: once more on
            // a new one.
            socket_ = co_await realtime::open_socket(
                voice_->api_key, voice_->model, session_update_of(*voice_), voice_->limits.setup);
            lost = co_await request(part, audio);
        }
        if (lost) {
            std::rethrow_exception(lost);
        }
    } catch (...) {
        // The rest of a response cut off here would be taken for the next's.
        socket_.reset();
        throw;
    }
}

// Failures leave in two ways: returned when nothing has been received, so that `speak` may retry,
// and thrown when a retry would be wrong. `socket_` must be open on entry.
asio::awaitable<std::exception_ptr> Conversation::request(const std::string& part, Audio& audio) {
    std::exception_ptr lost;
    try {
        co_await realtime::send_json(*socket_, read_request(part));
    } catch (...) {
        lost = std::current_exception();
    }
    if (lost) {
        co_return lost;
    }
    const auto whole = whole_limit();
    // The clock starts once the request is sent, and anew for each part and for a retry.
    const auto until = std::chrono::steady_clock::now() + whole;
    const auto host = net::openai_host();
    bool answered = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw Error("no complete reply from " + host + " within " + whole_seconds(whole) +
                        " s");
        }
        const auto quiet = quiet_limit();
        // The outer optional is empty when the wait ran out, the inner one when the stream ended;
        // otherwise there is a message.
        std::optional<std::optional<net::WsMessage>> got;
        try {
            // Waits for the shorter of the two limits, so silence cannot carry the read past the
            // overall deadline.
            got = co_await core::within(socket_->read(), std::min(quiet, left));
        } catch (const net::ConnectionClosed&) {
            lost = std::current_exception();
        }
        if (lost) {
            if (!answered) {
                co_return lost;
            }
            try {
                std::rethrow_exception(lost);
            } catch (...) {
                rethrow_with_context("read realtime speech event");
            }
        }
        if (!got) {
            // Here the overall deadline was the shorter one, and the next round reports it. With a
            // quiet limit of 60 s and 20 s left, the wait ends after 20 s as an incomplete reply;
            // with 80 s left, 60 s of silence is reported as no answer.
            if (left <= quiet) {
                continue;
            }
            throw Error("no answer from " + host + " for " + whole_seconds(quiet) + " s");
        }
        if (!*got) {
            auto ended =
                std::make_exception_ptr(Error("realtime websocket closed before response.done"));
            // The same rule as for a lost connection: before any answer the caller may retry,
            // afterwards the part has failed.
            if (!answered) {
                co_return ended;
            }
            std::rethrow_exception(ended);
        }
        // Any message counts, even one that is not text or holds no audio. From here on a loss is
        // final, since part of the speech may already be in `audio`.
        answered = true;
        if (!(*got)->text) {
            continue;
        }
        const auto event = with_context("parse realtime speech event",
                                        [&] { return core::json_read::parse((*got)->data); });
        if (take(event, audio)) {
            co_return nullptr;
        }
    }
}

// Has to run before a new request: `take` does not check which response an event belongs to, so a
// stale one would be counted towards the next. Only a closed connection gives false; other errors
// pass to `speak`, which drops the socket.
bool Conversation::still_open() {
    try {
        while (socket_->try_read()) {
        }
        return true;
    } catch (const net::ConnectionClosed&) {
        return false;
    }
}

milliseconds Conversation::quiet_limit() const {
    // A limit of zero or less falls back to the HTTPS client's own, looked up at each call.
    if (voice_->limits.quiet.count() > 0) {
        return voice_->limits.quiet;
    }
    return std::chrono::duration_cast<milliseconds>(net::HttpsClient::answer_limit());
}

milliseconds Conversation::whole_limit() const {
    if (voice_->limits.whole.count() > 0) {
        return voice_->limits.whole;
    }
    return std::chrono::duration_cast<milliseconds>(net::Patience::usual().whole);
}

} // namespace

json read_request(std::string_view text) {
    // The text is copied into the JSON, so the message does not depend on the caller's buffer.
    const json content = json::array({{{"type", "input_text"}, {"text", std::string(text)}}});
    const json item{{"type", "message"}, {"role", "user"}, {"content", content}};
    return json{{"type", "response.create"},
                {"response",
                 {{"conversation", "none"},
                  {"output_modalities", json::array({"audio"})},
                  {"input", json::array({item})}}}};
}

OpenAiTts::OpenAiTts(std::string api_key, std::string model, std::string voice, Limits limits)
    : voice_(std::make_shared<const Voice>(
          Voice{std::move(api_key), std::move(model), std::move(voice), limits})) {}

OpenAiTts::~OpenAiTts() = default;

asio::awaitable<std::vector<std::int16_t>> OpenAiTts::synthesize(std::string_view text) {
    // Lives in the coroutine until the reply is complete, and its connection goes with it. The
    // text behind `text` must stay valid until then.
    Conversation once(voice_);
    co_return co_await once.synthesize(text);
}

std::unique_ptr<Synthesizer> OpenAiTts::for_conversation() {
    // Shares ownership of the settings, so the conversation may outlive this object.
    return std::make_unique<Conversation>(voice_);
}

json OpenAiTts::session_update() const {
    return session_update_of(*voice_);
}

} // namespace vocora::providers::openai::tts
