/*
 * Merges the edges of several detectors, with `owner` holding the index of the one whose start was
 * reported until its end is.
 */
#include "providers/vad/first_of.hpp"

namespace vocora::providers::vad {

using core::ports::SpeechEdge;

void FirstOf::reset() {
    owner.reset();
    for (auto& d : detectors) {
        d->reset();
    }
}

SpeechEdge FirstOf::observe(const RecordedAudio& audio) {
    std::vector<SpeechEdge> edges;
    edges.reserve(detectors.size());
    // Each detector gets the audio even while another owns the utterance, so that its own state
    // keeps up.
    for (auto& d : detectors) {
        edges.push_back(d->observe(audio));
    }
    if (owner) {
        if (edges[*owner] == SpeechEdge::Ended) {
            owner.reset();
            return SpeechEdge::Ended;
        }
        return SpeechEdge::None;
    }
    // When several start in the same call, the lowest index wins.
    for (std::size_t i = 0; i < edges.size(); ++i) {
        if (edges[i] == SpeechEdge::Started) {
            owner = i;
            return SpeechEdge::Started;
        }
    }
    return SpeechEdge::None;
}

} // namespace vocora::providers::vad
