// The UDPipe lemmatiser of the lexicon: the process-wide model slot (cached model file, downloaded
// once when missing), the lock that serialises every use of the model, and the lexicon hit test.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "lexicon/download.h"

namespace ufal::udpipe {
class model;
}

namespace lum::lexicon {

// The text of the Internal error of a hit test asked for by the stop check of another one on the same thread.
inline constexpr const char* kHitTestReentered = "lexicon hit test asked for during a hit test on the same thread";

inline constexpr const char* kModelFileName = "english-ewt-ud-2.5-191206.udpipe";
inline constexpr const char* kModelUrl =
    "https://lindat.mff.cuni.cz/repository/xmlui/bitstream/handle/11234/1-3131/"
    "english-ewt-ud-2.5-191206.udpipe";

// One word of a parse, in text order.
struct ParsedWord {
  std::string form, lemma, upostag, xpostag, feats, deprel, misc;
  std::int32_t id = 0, head = 0, sentence = 0;
};

// One loaded UDPipe model.
class Lemmatizer {
 public:
  // Loads the model at `path` (UTF-8) and parses one short sentence with it, so that the model's
  // per-use caches have their slots before it is shared. Errors (Internal): "Invalid path (contains
  // null byte)", "Failed to load model from: {path}". Throws std::bad_alloc when that parse has no
  // room.
  static Result<std::unique_ptr<Lemmatizer>> load(const std::string& path);

  // Tokenises `text` sentence by sentence, tags and (when the model has a parser) parses each sentence
  // with the default options; returns every word but each sentence's root. `stop` is asked before
  // each sentence. Errors: Internal ("Invalid text (contains null byte)" or UDPipe's own message), or
  // Stopped when `stop` answered true.
  Result<std::vector<ParsedWord>> parse(std::string_view text, const StopCheck& stop = {}) const;

  ~Lemmatizer();

 private:
  explicit Lemmatizer(ufal::udpipe::model* m);
  std::unique_ptr<ufal::udpipe::model> model_;
  bool has_parser_ = false;
};

// A loaded model behind a lock with poison semantics: when a use fails with an exception while it
// holds the lock, every later use fails with "lexicon model mutex poisoned: ...". A use that runs
// out of memory (std::bad_alloc) fails alone: the model is left as it was (a use changes nothing in
// it but its per-use caches, whose slots exist since the load), and the next use works.
class LemmatizerModel {
 public:
  explicit LemmatizerModel(std::unique_ptr<Lemmatizer> lemmatizer) : lemmatizer_(std::move(lemmatizer)) {}

  // Runs `use` with the lock held. An exception escaping `use` comes back as the error (its text)
  // and, unless it is std::bad_alloc, poisons the lock; a poisoned lock gives the poisoned-lock
  // error without running `use`.
  template <class F>
  Result<std::invoke_result_t<F, const Lemmatizer&>> with_model(F&& use) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (poisoned_) {
      return internal_failure(
          "lexicon model mutex poisoned: an earlier use of the model failed while holding the lock");
    }
    try {
      return use(static_cast<const Lemmatizer&>(*lemmatizer_));
    } catch (const std::bad_alloc& e) {
      return internal_failure(e.what());
    } catch (const std::exception& e) {
      poisoned_ = true;
      return internal_failure(e.what());
    } catch (...) {
      poisoned_ = true;
      return internal_failure("lexicon model use failed");
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::unique_ptr<Lemmatizer> lemmatizer_;
};

// The per-user cache directory: $XDG_CACHE_HOME when set, non-empty and absolute; else the home
// directory ($HOME when set and non-empty, else the password database's entry) followed by ".cache".
std::optional<std::string> user_cache_dir();

// Where the model comes from when it is not cached.
struct ModelSource {
  std::string url = kModelUrl;
  DownloadOptions download;
};

// Finds or fetches the model under `user_cache_dir()`/lumetra/udpipe and loads it. A cached file that
// does not load is deleted and fetched again. Every failure gives nullptr.
std::unique_ptr<LemmatizerModel> build_lemmatizer_model(const ModelSource& source) noexcept;

// The process-wide slot: built by the first caller from the published model's address, then kept.
// nullptr when the model could not be had.
LemmatizerModel* lemmatizer_slot();

// Does any alphabetic word of `text` have a lemma of polarity >= floor (or <= -floor when
// `want_negative`)? A text that cannot be parsed gives false. `stop` is asked between the sentences of
// the text. The error is Internal (a poisoned lock, or kHitTestReentered from code that `stop` ran),
// or Stopped when `stop` answered true.
Result<bool> has_lexicon_hit(LemmatizerModel& model, std::string_view text, std::int32_t floor,
                             bool want_negative, const StopCheck& stop = {});
// The same with the process-wide slot; false when it is absent.
Result<bool> has_lexicon_hit(std::string_view text, std::int32_t floor, bool want_negative,
                             const StopCheck& stop = {});

}  // namespace lum::lexicon
