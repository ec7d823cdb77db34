// The UDPipe lemmatiser of the lexicon: one loaded model, the lock that serialises every use of a
// model, the process-wide model slot (the cached model file, downloaded once when missing) and the
// lexicon hit test.
//
// Locks. The lexicon has two process-wide locks, each held only over short plain C++ work: never
// while its holder runs code of its caller (a stop check), waits for a lock of its caller, or does
// long work.
//  - The model's lock (LemmatizerModel): held over one sentence of a parse at a time (its
//    tokenisation, tagging and parse). The hit test asks its stop check between sentences, with the
//    lock let go.
//  - The slot's lock: the slot is a BuiltOnce cell (base/built_once.h), whose lock is held over its
//    state changes only. The slot's build (reading, loading or downloading the model file) runs with
//    no lock held; a thread that finds another one building waits for the end of that build.
// A caller that holds a lock of its own (the Python layer holds the interpreter lock) hands in a
// `Detach`: every wait for a lock of the lexicon that is not free at once, every wait for another
// thread's build, and the build itself run through it, and so without the caller's lock. So the
// caller's lock is never waited for by a thread that holds a lock of the lexicon, and the one lock
// order holds: the caller's lock, then one lock of the lexicon.
// Fork: the cell's prepare handler takes the slot's lock and then the lock of the slot's model, and
// both are let go in the parent and in the child after the fork. The child keeps a built model; a
// build that was under way on another thread at the fork is started again in the child on first use.
// The slot's state and its model are never destroyed (nothing of them is torn down at exit).
#pragma once

#include <cxxabi.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/built_once.h"
#include "base/error.h"
#include "base/stop.h"
#include "lexicon/download.h"

namespace ufal::udpipe {
class model;
class input_format;
class sentence;
}  // namespace ufal::udpipe

namespace lum::lexicon {

// The text of the Internal error of a hit test asked for by the stop check of another one on the same thread.
inline constexpr const char* kHitTestReentered = "lexicon hit test asked for during a hit test on the same thread";

inline constexpr const char* kModelFileName = "english-ewt-ud-2.5-191206.udpipe";
inline constexpr const char* kModelUrl =
    "https://lindat.mff.cuni.cz/repository/xmlui/bitstream/handle/11234/1-3131/"
    "english-ewt-ud-2.5-191206.udpipe";

// How a caller runs a step that may wait or take long without a lock of its own (see the top of this
// file and base/built_once.h).
using Detach = lum::Detach;

// One word of a parse, in text order.
struct ParsedWord {
  std::string form, lemma, upostag, xpostag, feats, deprel, misc;
  std::int32_t id = 0, head = 0, sentence = 0;
};

// One loaded UDPipe model.
class Lemmatizer {
 public:
  // One text, read sentence by sentence. Each `next` uses the model's per-use caches: when the model
  // is shared between threads, call it under the model's lock (LemmatizerModel::with_model). The text
  // handed to `sentences` must outlive this object.
  class Sentences {
   public:
    Sentences(Sentences&&) noexcept;
    ~Sentences();
    // Tokenises the next sentence, tags it and (when the model has a parser) parses it; `words`
    // receives its words but the root (numbered as the sentence's place in the text). False at the
    // end of the text. Errors (Internal): UDPipe's own message.
    Result<bool> next(std::vector<ParsedWord>& words);

   private:
    friend class Lemmatizer;
    Sentences(const Lemmatizer& lemmatizer, std::unique_ptr<ufal::udpipe::input_format> tokenizer);
    const Lemmatizer* lemmatizer_;
    std::unique_ptr<ufal::udpipe::input_format> tokenizer_;
    std::unique_ptr<ufal::udpipe::sentence> sentence_;
    std::int32_t index_ = 0;
  };

  // Reads a model from its bytes and parses one short sentence with it, so that the model's per-use
  // caches have their slots before it is shared. Errors: Invalid when the bytes are shown to be
  // malformed: the model reader refuses them (a format error), or a compressed block announces more
  // bytes than follow it in the file (checked from the bytes before any room is made for the block);
  // OutOfMemory whenever an allocation fails, whatever the bytes: a failed allocation never judges
  // them.
  static Result<std::unique_ptr<Lemmatizer>> from_bytes(std::string_view bytes);

  // The model file at `path` (UTF-8) read with read_model_file and loaded with from_bytes. Errors:
  // Internal "Invalid path (contains null byte)", Internal "Failed to load model from: {path}" (no
  // regular file there, or one that cannot be read or is refused), OutOfMemory or Os as
  // read_model_file and from_bytes give them.
  static Result<std::unique_ptr<Lemmatizer>> load(const std::string& path);

  // Starts reading `text` sentence by sentence. Errors (Internal): "Invalid text (contains null
  // byte)", "The model has no tokenizer".
  Result<Sentences> sentences(std::string_view text) const;

  // Every word of `text` but each sentence's root, sentence by sentence (see Sentences). `stop` is
  // asked before each sentence. Errors: those of `sentences` and `next`, or Stopped when `stop`
  // answered true.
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

  // Runs `use` with the lock held; `use` is plain C++ work of the model (one sentence, say). When the
  // lock is not free at once, the wait for it and `use` run through `detach`. An exception escaping
  // `use` comes back as the error (its text) and, unless it is std::bad_alloc, poisons the lock; a
  // poisoned lock gives the poisoned-lock error without running `use`. The forced unwind that ends a
  // thread passes through, as it must.
  template <class F>
  Result<std::invoke_result_t<F, const Lemmatizer&>> with_model(F&& use, const Detach& detach = {}) {
    using R = Result<std::invoke_result_t<F, const Lemmatizer&>>;
    {
      std::unique_lock<std::mutex> hold(mutex_, std::try_to_lock);
      if (hold.owns_lock()) return use_locked<R>(use);
    }
    if (!detach) {
      std::lock_guard<std::mutex> hold(mutex_);
      return use_locked<R>(use);
    }
    std::optional<R> out;
    detach([&] {
      try {
        std::lock_guard<std::mutex> hold(mutex_);
        out.emplace(use_locked<R>(use));
      } catch (const std::bad_alloc& e) {
        out.emplace(unexpected(error_of_exception(e.what())));
      }
    });
    return std::move(*out);
  }

  // For the fork handlers of the process-wide slot (base/built_once.h): the lock taken before a fork
  // and let go after it.
  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }

 private:
  template <class R, class F>
  R use_locked(F& use) {
    if (poisoned_) {
      return internal_failure(
          "lexicon model mutex poisoned: an earlier use of the model failed while holding the lock");
    }
    try {
      return use(static_cast<const Lemmatizer&>(*lemmatizer_));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::bad_alloc& e) {
      return unexpected(error_of_exception(e.what()));
    } catch (const std::exception& e) {
      poisoned_ = true;
      return unexpected(error_of_exception(e.what()));
    } catch (...) {
      poisoned_ = true;
      return internal_failure("lexicon model use failed");
    }
  }

  std::mutex mutex_;
  bool poisoned_ = false;
  std::unique_ptr<Lemmatizer> lemmatizer_;
};

// The per-user cache directory: $XDG_CACHE_HOME when set, non-empty and absolute; else the home
// directory ($HOME when set and non-empty, else the password database's entry) followed by ".cache".
std::optional<std::string> user_cache_dir();

// What is at the model's path.
struct ModelFile {
  enum class Found {
    Bytes,     // a regular file, read whole into `bytes`
    Missing,   // nothing there (ENOENT)
    Unusable,  // no regular file (a FIFO, a folder, a device, a socket), or one that cannot be opened or
               // read for a lasting reason (EACCES, ELOOP, EIO, ...)
  };
  Found found = Found::Missing;
  std::string bytes;
  dev_t device = 0;  // the file read (Found::Bytes)
  ino_t inode = 0;
};

// Reads the file at `path` whole with read_whole_file (base/regular_file.h), which opens nothing that
// is not a regular file. Errors, for failures that may pass: OutOfMemory (no room for the bytes,
// ENOMEM), Os with the errno (EMFILE, ENFILE, ENOBUFS, EAGAIN); every other failure is Unusable.
Result<ModelFile> read_model_file(const std::string& path);

// Where the model comes from when it is not cached.
struct ModelSource {
  std::string url = kModelUrl;
  DownloadOptions download;
};

// Finds or fetches the model under `user_cache_dir()`/lumetra/udpipe and loads it. The value is the
// model, or nullptr when it cannot be had: no cache folder, no regular file at the path (nothing is
// deleted or written there then), a failed download, or a downloaded file that the model reader
// refuses (it stays for the next process). A cached file that reads cleanly and that the model reader
// refuses is deleted (when the path still names that file) and fetched again. Errors, for failures that
// may pass (nothing is deleted then): OutOfMemory, or Os as read_model_file or download_to_file give it.
Result<std::unique_ptr<LemmatizerModel>> build_lemmatizer_model(const ModelSource& source);

// The process-wide slot (a BuiltOnce cell, base/built_once.h), built from the published model's
// address (build_lemmatizer_model) by the first caller through `detach`; a caller that finds another
// thread building waits for it, through `detach` too. The value is the model, or nullptr when it cannot
// be had: both are kept for the process. An error (OutOfMemory, Os) of the build leaves the slot
// unbuilt: that caller gets the error, and a caller that waited for that build, or comes later, builds
// again.
Result<LemmatizerModel*> lemmatizer_slot(const Detach& detach = {});

// Does any alphabetic word of `text` have a lemma of polarity >= floor (or <= -floor when
// `want_negative`)? A text that cannot be parsed gives false. `stop` is asked before each sentence of
// the text, with no lock of the lexicon held; the waits for the model's lock run through `detach`.
// The error is Internal (a poisoned lock, an allocation failure "std::bad_alloc", or kHitTestReentered
// from code that `stop` ran), or Stopped when `stop` answered true.
Result<bool> has_lexicon_hit(LemmatizerModel& model, std::string_view text, std::int32_t floor,
                             bool want_negative, const StopCheck& stop = {}, const Detach& detach = {});
// The same with the process-wide slot (lemmatizer_slot(detach)); false when it holds no model. Also
// the errors of lemmatizer_slot.
Result<bool> has_lexicon_hit(std::string_view text, std::int32_t floor, bool want_negative,
                             const StopCheck& stop = {}, const Detach& detach = {});

}  // namespace lum::lexicon
