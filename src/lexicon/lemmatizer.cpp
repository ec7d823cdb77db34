#include "lexicon/lemmatizer.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "lexicon/unicode_text.h"
#include "lexicon/word_lists.h"
#include "udpipe.h"

namespace lum::lexicon {

namespace udp = ufal::udpipe;

Lemmatizer::Lemmatizer(udp::model* m) : model_(m) {
  // A model without a parser answers every parse with an error, even for an empty sentence; one with
  // a parser accepts the empty sentence. Models built for lemmatising only are used for their tags.
  udp::sentence empty;
  std::string error;
  has_parser_ = model_->parse(empty, udp::model::DEFAULT, error);
}

Lemmatizer::~Lemmatizer() = default;

Result<std::unique_ptr<Lemmatizer>> Lemmatizer::load(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return internal_failure("Invalid path (contains null byte)");
  }
  udp::model* m = nullptr;
  try {
    // A damaged file can make the reader ask for absurd sizes; that is a failed load too.
    m = udp::model::load(path.c_str());
  } catch (const std::exception&) {
    m = nullptr;
  }
  if (m == nullptr) return internal_failure("Failed to load model from: " + path);
  std::unique_ptr<Lemmatizer> lemmatizer(new Lemmatizer(m));
  // Each per-use cache of the model (tagger, parser, their workspaces) is taken from a stack and
  // put back after the use; putting one back on a stack that has never held one needs memory, and
  // a failure there would leave the stack locked for ever. One use now gives every stack its slot:
  // later uses (one at a time, under the model's lock) put back without allocating.
  (void)lemmatizer->parse("The model is ready for use.");
  return lemmatizer;
}

Result<std::vector<ParsedWord>> Lemmatizer::parse(std::string_view text, const StopCheck& stop) const {
  if (text.find('\0') != std::string_view::npos) {
    return internal_failure("Invalid text (contains null byte)");
  }
  std::unique_ptr<udp::input_format> tokenizer(model_->new_tokenizer(udp::model::DEFAULT));
  if (!tokenizer) return internal_failure("The model has no tokenizer");
  tokenizer->set_text(udp::string_piece(text.data(), text.size()));

  std::vector<ParsedWord> words;
  udp::sentence s;
  std::string error;
  std::int32_t index = 0;
  while (tokenizer->next_sentence(s, error)) {
    if (stop_requested(stop)) return stopped_by_caller();
    if (!model_->tag(s, udp::model::DEFAULT, error)) return internal_failure(std::move(error));
    if (has_parser_ && !model_->parse(s, udp::model::DEFAULT, error))
      return internal_failure(std::move(error));
    for (size_t i = 1; i < s.words.size(); ++i) {  // words[0] is the artificial root
      const udp::word& w = s.words[i];
      words.push_back(ParsedWord{w.form, w.lemma, w.upostag, w.xpostag, w.feats, w.deprel, w.misc, w.id,
                                 w.head, index});
    }
    ++index;
  }
  if (!error.empty()) return internal_failure(std::move(error));
  return words;
}

std::optional<std::string> user_cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);

  std::string home;
  const char* env_home = std::getenv("HOME");
  if (env_home != nullptr && env_home[0] != '\0') {
    home = env_home;
  } else {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    home = found->pw_dir;
  }
  return (std::filesystem::path(home) / ".cache").string();
}

namespace {

// Loads `path` into a slot value, or nullptr.
std::unique_ptr<LemmatizerModel> load_slot(const std::string& path) {
  auto loaded = Lemmatizer::load(path);
  if (!loaded) return nullptr;
  return std::make_unique<LemmatizerModel>(std::move(*loaded));
}

}  // namespace

std::unique_ptr<LemmatizerModel> build_lemmatizer_model(const ModelSource& source) noexcept {
  try {
    auto cache = user_cache_dir();
    if (!cache) return nullptr;
    const std::filesystem::path dir = std::filesystem::path(*cache) / "lumetra" / "udpipe";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // mode 0777 before the umask
    if (ec) return nullptr;
    const std::string path = (dir / kModelFileName).string();
    if (!is_valid_utf8(path)) return nullptr;

    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (auto slot = load_slot(path)) return slot;
      ::unlink(path.c_str());  // a file that does not load is fetched again
    }
    if (!download_to_file(source.url, path, source.download)) return nullptr;
    return load_slot(path);
  } catch (...) {
    return nullptr;
  }
}

LemmatizerModel* lemmatizer_slot() {
  static const std::unique_ptr<LemmatizerModel> slot = build_lemmatizer_model(ModelSource{});
  return slot.get();
}

namespace {
// Set while this thread runs a hit test. Its stop check may run code (a signal handler) that asks for
// another hit test on the same thread, which would wait forever for the lock its own thread holds.
thread_local bool in_hit_test = false;
}  // namespace

Result<bool> has_lexicon_hit(LemmatizerModel& model, std::string_view text, std::int32_t floor,
                             bool want_negative, const StopCheck& stop) {
  if (in_hit_test) return internal_failure(kHitTestReentered);
  // -floor in 32-bit two's complement: INT32_MIN stays INT32_MIN.
  const auto negated = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(floor));
  bool stopped = false;
  auto hit = model.with_model([&](const Lemmatizer& lemmatizer) -> bool {
    in_hit_test = true;
    struct Leave {
      ~Leave() { in_hit_test = false; }
    } leave;
    auto words = lemmatizer.parse(text, stop);
    if (!words) {
      stopped = words.error().kind == Error::Kind::Stopped;
      return false;
    }
    for (const ParsedWord& w : *words) {
      if (!is_alphabetic_word(w.form)) continue;
      const std::int32_t p = lemma_polarity(w.lemma);
      if (want_negative ? p <= negated : p >= floor) return true;
    }
    return false;
  });
  if (stopped) return stopped_by_caller();
  return hit;
}

Result<bool> has_lexicon_hit(std::string_view text, std::int32_t floor, bool want_negative,
                             const StopCheck& stop) {
  LemmatizerModel* model = lemmatizer_slot();
  if (model == nullptr) return false;
  return has_lexicon_hit(*model, text, floor, want_negative, stop);
}

}  // namespace lum::lexicon
