// The error of the submitter's agent-task calls.
#pragma once

#include <cstdint>
#include <string>

namespace vyx::sdk::a2a {

struct A2aFlowError {
  enum class Kind : std::uint8_t {
    Transport,  // "a2a transport failed: {text}", the text "call: " + the call error's text
    Decode,     // "a2a decode error: {text}", the reader's message for the reply
  };
  Kind kind;
  std::string text;
  // Transport: the request never left this node (no route, or a body that could not be
  // written). Otherwise a failed call may still have reached the executor.
  bool unsent = false;

  static A2aFlowError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static A2aFlowError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
  std::string message() const {
    return (kind == Kind::Transport ? "a2a transport failed: " : "a2a decode error: ") + text;
  }
};

}  // namespace vyx::sdk::a2a
