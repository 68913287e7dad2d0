// The controller's input messages turned into actions of the platform's synthesizer:
// fractions mapped to pixels, the key table, modifiers held on the controller's
// behalf, wheel remainders, events dropped while input cannot be synthesised, and the
// clipboard paste with its typing fallback. The same on every platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/clipboard.hpp"
#include "media/data_messages.hpp"
#include "media/geometry.hpp"
#include "media/input_synthesizer.hpp"
#include "util/result.hpp"

namespace zelbra::media {

// px = trunc(clamp(x, 0, 1) × width) in single precision; NaN gives 0; saturating.
PixelPoint map_to_screen(float x, float y, FrameSize screen);

// Control characters (other than line breaks and tabs) taken out of a text to type,
// and how many there were. The text must be valid UTF-8.
struct StrippedText {
  std::string text;
  std::uint32_t skipped = 0;
};
StrippedText strip_control_characters(std::string_view utf8);

// Valid UTF-8 cut into pieces of at most `max_chars` characters, never inside a
// character nor between the two halves of a CRLF line break.
std::vector<std::string_view> typing_chunks(std::string_view utf8, std::size_t max_chars);

// What the controller should hear about an event that went through.
struct InjectNotes {
  std::uint32_t skipped_characters = 0;     // control characters left out of a typed text
  std::optional<std::string> blocked_chord;  // a chord refused, e.g. "Ctrl+Alt+F1"
  bool interrupted = false;                  // control ended while it ran; what was done stays done
  bool stale = false;                        // queued before control ended: nothing was done
};

// The "notice" messages for the controller ("seq" and "ts" left for the sender).
std::vector<outbound::Notice> notices_for(const InjectNotes& notes);

// Contract: one call at a time, on a thread where blocking is fine (the room manager
// gives it a thread of its own, so calls run in arrival order). It does not look at
// consent: its caller has already decided that the message may be obeyed.
class InputInjector {
 public:
  using SynthesizerFactory = std::function<Result<std::unique_ptr<InputSynthesizer>>()>;

  // `clipboard` may be null: the "clipboard" paste then types the text instead.
  InputInjector(SynthesizerFactory create_synthesizer, std::shared_ptr<Clipboard> clipboard,
                std::chrono::milliseconds paste_pause = std::chrono::milliseconds(30));
  ~InputInjector();  // the synthesizer releases whatever it still holds
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // At start-up: creates the synthesizer, or logs the WARN that injection waits for
  // the first event (and needs no restart once the display allows it).
  void initialise();

  // Succeeds without doing anything while the synthesizer cannot be created (counted
  // in `dropped`, an ERROR every 60 drops). Errors name the failed step.
  Result<InjectNotes> inject(const InputEvent& event, FrameSize screen);
  // The same for an event read at `epoch` (`epoch()` when it arrived): after an
  // `interrupt()` since then it does nothing and succeeds, marked stale.
  Result<InjectNotes> inject(const InputEvent& event, FrameSize screen, std::uint64_t epoch);

  // Any thread. Which end of control the events belong to.
  std::uint64_t epoch() const;
  // Any thread, first thing when control ends: events read before now are dropped, and
  // a running injection (a long typed text, a spare-key wait, the paste pause) stops
  // at its next step, within milliseconds.
  void interrupt();

  // On the injector's thread, at every end of control: releases every key and button
  // the synthesizer holds and forgets held modifiers and wheel remainders.
  void release_all();

  bool has_dropped() const;
  std::uint64_t dropped() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zelbra::media
