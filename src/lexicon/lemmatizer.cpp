#include "lexicon/lemmatizer.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <istream>
#include <stdexcept>
#include <streambuf>
#include <system_error>

#include "base/regular_file.h"
#include "lexicon/unicode_text.h"
#include "lexicon/word_lists.h"
#include "udpipe.h"

namespace lum::lexicon {

namespace udp = ufal::udpipe;

namespace {

// An input stream over the bytes of a model file, which it does not own (the model reader only
// reads them). It also checks the sizes the file gives from the file itself: a compressed block whose
// header announces more bytes than the file holds after it is read as the end of the file, so that
// the reader refuses the file before it makes room for the block. A damaged file is told by its
// bytes, never by whether an allocation of the sizes it gives happens to succeed.
//
// A compressed block of the model format begins with three 4-byte words, each read on its own: its
// uncompressed length, its compressed length and a check of the two; then come the compression
// properties and the compressed bytes. Three such reads in a row whose last word is the check of the
// first two are a block's header.
class ModelStream : private std::streambuf, public std::istream {
 public:
  explicit ModelStream(std::string_view bytes) : std::istream(static_cast<std::streambuf*>(this)) {
    char* begin = const_cast<char*>(bytes.data());
    setg(begin, begin, begin + bytes.size());
  }

 private:
  static constexpr std::streamsize kWord = 4;
  static constexpr std::size_t kProperties = 5;  // the compression properties after the header
  // The most bytes a block's compressed bytes can unpack to: LZMA spends a fraction of a bit on the
  // longest match (273 bytes) at best, under 1 : 7,300; the bound leaves room above that.
  static constexpr std::uint64_t kMostUnpackedPerByte = 1u << 14;
  static constexpr std::uint64_t kMostUnpackedOfNothing = 1u << 16;

  // The check word of a block's header (the format's own sum of its two lengths).
  static std::uint32_t block_check(std::uint32_t uncompressed, std::uint32_t compressed) {
    return uncompressed * 19991u + compressed * 199999991u + 1234567890u;
  }

  std::streamsize xsgetn(char* out, std::streamsize n) override {
    if (n == kWord && egptr() - gptr() >= kWord) {
      const char* at = gptr();
      std::uint32_t word;
      std::memcpy(&word, at, sizeof word);
      const bool header = words_ >= 2 && at == word_at_[1] + kWord && word_at_[1] == word_at_[0] + kWord &&
                          word == block_check(words_seen_[0], words_seen_[1]);
      if (header) {
        const auto after = static_cast<std::size_t>(egptr() - (at + kWord));
        const std::uint64_t unpacked = words_seen_[0], packed = words_seen_[1];
        if (packed > after || after - packed < kProperties ||
            unpacked > kMostUnpackedOfNothing + kMostUnpackedPerByte * packed) {
          // The block does not fit in the file, or announces more than its bytes can unpack to:
          // the file ends here.
          setg(eback(), egptr(), egptr());
          return 0;
        }
      }
      word_at_[0] = word_at_[1];
      words_seen_[0] = words_seen_[1];
      word_at_[1] = at;
      words_seen_[1] = word;
      if (words_ < 2) ++words_;
    }
    return std::streambuf::xsgetn(out, n);
  }

  // The last two words read, oldest first.
  const char* word_at_[2] = {nullptr, nullptr};
  std::uint32_t words_seen_[2] = {0, 0};
  int words_ = 0;
};

}  // namespace

Lemmatizer::Lemmatizer(udp::model* m) : model_(m) {
  // A model without a parser answers every parse with an error, even for an empty sentence; one with
  // a parser accepts the empty sentence. Models built for lemmatising only are used for their tags.
  udp::sentence empty;
  std::string error;
  has_parser_ = model_->parse(empty, udp::model::DEFAULT, error);
}

Lemmatizer::~Lemmatizer() = default;

Result<std::unique_ptr<Lemmatizer>> Lemmatizer::from_bytes(std::string_view bytes) {
  try {
    std::unique_ptr<udp::model> m;
    try {
      ModelStream in(bytes);
      m.reset(udp::model::load(in));
    } catch (const std::bad_alloc&) {
      throw;  // no room now, whatever the file: it is not judged by that
    } catch (const std::exception&) {  // a size beyond any container's, a reader's own exception
    }
    if (!m) return invalid("the model reader refused the file");
    std::unique_ptr<Lemmatizer> lemmatizer(new Lemmatizer(m.release()));
    // Each per-use cache of the model (tagger, parser, their workspaces) is taken from a stack and
    // put back after the use; putting one back on a stack that has never held one needs memory, and
    // a failure there would leave the stack locked for ever. One use now gives every stack its slot:
    // later uses (one at a time, under the model's lock) put back without allocating.
    (void)lemmatizer->parse("The model is ready for use.");
    return lemmatizer;
  } catch (const std::bad_alloc&) {
    return unexpected(Error::out_of_memory());
  }
}

Result<ModelFile> read_model_file(const std::string& path) {
  ModelFile file;
  auto read = read_whole_file(path);
  if (!read) {
    const Error& error = read.error();
    if (error.kind != Error::Kind::Os) return unexpected(std::move(read).error());  // OutOfMemory
    if (passing_errno(error.errnum)) return unexpected(passing_error(error.errnum));
    file.found = error.errnum == ENOENT ? ModelFile::Found::Missing : ModelFile::Found::Unusable;
    return file;
  }
  file.found = ModelFile::Found::Bytes;
  file.bytes = std::move(read->buffer);
  file.bytes.resize(read->size);  // the padding goes; the room stays
  file.device = read->device;
  file.inode = read->inode;
  return file;
}

Result<std::unique_ptr<Lemmatizer>> Lemmatizer::load(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return internal_failure("Invalid path (contains null byte)");
  }
  LUM_TRY_BIND(file, read_model_file(path));
  if (file.found == ModelFile::Found::Bytes) {
    auto loaded = from_bytes(file.bytes);
    if (loaded || loaded.error().kind != Error::Kind::Invalid) return loaded;
  }
  return internal_failure("Failed to load model from: " + path);
}

Lemmatizer::Sentences::Sentences(const Lemmatizer& lemmatizer, std::unique_ptr<udp::input_format> tokenizer)
    : lemmatizer_(&lemmatizer), tokenizer_(std::move(tokenizer)), sentence_(new udp::sentence()) {}

Lemmatizer::Sentences::Sentences(Sentences&&) noexcept = default;
Lemmatizer::Sentences::~Sentences() = default;

Result<Lemmatizer::Sentences> Lemmatizer::sentences(std::string_view text) const {
  if (text.find('\0') != std::string_view::npos) {
    return internal_failure("Invalid text (contains null byte)");
  }
  std::unique_ptr<udp::input_format> tokenizer(model_->new_tokenizer(udp::model::DEFAULT));
  if (!tokenizer) return internal_failure("The model has no tokenizer");
  tokenizer->set_text(udp::string_piece(text.data(), text.size()));  // not copied: the text outlives us
  return Sentences(*this, std::move(tokenizer));
}

Result<bool> Lemmatizer::Sentences::next(std::vector<ParsedWord>& words) {
  words.clear();
  udp::sentence& s = *sentence_;
  std::string error;
  if (!tokenizer_->next_sentence(s, error)) {
    if (!error.empty()) return internal_failure(std::move(error));
    return false;
  }
  const udp::model& model = *lemmatizer_->model_;
  if (!model.tag(s, udp::model::DEFAULT, error)) return internal_failure(std::move(error));
  if (lemmatizer_->has_parser_ && !model.parse(s, udp::model::DEFAULT, error))
    return internal_failure(std::move(error));
  for (size_t i = 1; i < s.words.size(); ++i) {  // words[0] is the artificial root
    const udp::word& w = s.words[i];
    words.push_back(ParsedWord{w.form, w.lemma, w.upostag, w.xpostag, w.feats, w.deprel, w.misc, w.id,
                               w.head, index_});
  }
  ++index_;
  return true;
}

Result<std::vector<ParsedWord>> Lemmatizer::parse(std::string_view text, const StopCheck& stop) const {
  LUM_TRY_BIND(reader, sentences(text));
  std::vector<ParsedWord> words, sentence;
  for (;;) {
    if (stop_requested(stop)) return stopped_by_caller();
    LUM_TRY_BIND(more, reader.next(sentence));
    if (!more) break;
    words.insert(words.end(), sentence.begin(), sentence.end());
  }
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

// The model of a file read whole, nullptr when the reader refuses it; OutOfMemory passes up.
Result<std::unique_ptr<LemmatizerModel>> load_read_file(const ModelFile& file) {
  auto loaded = Lemmatizer::from_bytes(file.bytes);
  if (!loaded) {
    if (loaded.error().kind == Error::Kind::Invalid) return std::unique_ptr<LemmatizerModel>();
    return unexpected(std::move(loaded).error());
  }
  return std::make_unique<LemmatizerModel>(std::move(*loaded));
}

// Deletes the file at `path` when it is still the one that was read.
void remove_if_same(const std::string& path, const ModelFile& file) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_dev == file.device && st.st_ino == file.inode) {
    ::unlink(path.c_str());
  }
}

}  // namespace

Result<std::unique_ptr<LemmatizerModel>> build_lemmatizer_model(const ModelSource& source) {
  using Found = ModelFile::Found;
  try {
    auto cache = user_cache_dir();
    if (!cache) return nullptr;
    const std::filesystem::path dir = std::filesystem::path(*cache) / "lumetra" / "udpipe";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // mode 0777 before the umask
    if (ec) return nullptr;
    const std::string path = (dir / kModelFileName).string();
    if (!is_valid_utf8(path)) return nullptr;

    {
      LUM_TRY_BIND(cached, read_model_file(path));
      if (cached.found == Found::Unusable) return nullptr;  // nothing deleted, nothing written there
      if (cached.found == Found::Bytes) {
        LUM_TRY_BIND(model, load_read_file(cached));
        if (model) return std::move(model);
        remove_if_same(path, cached);  // a file that reads cleanly and does not load is fetched again
      }
    }
    if (auto fetched = download_to_file(source.url, path, source.download); !fetched) {
      // A failure that may pass leaves the model to be looked for again; any other ends the search.
      if (fetched.error().kind == Error::Kind::Internal) return nullptr;
      return unexpected(std::move(fetched).error());
    }
    LUM_TRY_BIND(fetched, read_model_file(path));
    if (fetched.found != Found::Bytes) return nullptr;
    return load_read_file(fetched);
  } catch (const std::bad_alloc&) {
    return unexpected(Error::out_of_memory());
  } catch (const std::exception&) {
    return nullptr;
  }
}

namespace {

// The process-wide slot's build: the model, kept for the process (nullptr: there is none to be had);
// an error that may pass is not kept, and the next use builds again.
Result<LemmatizerModel*> build_slot() {
  try {
    LUM_TRY_BIND(model, build_lemmatizer_model(ModelSource{}));
    return model.release();
  } catch (const std::bad_alloc&) {  // the source's texts
    return unexpected(Error::out_of_memory());
  }
}

// A fork child keeps the parent's model (plain memory); the cell takes the model's lock before a fork.
constinit BuiltOnce<LemmatizerModel> slot{&build_slot, AfterFork::Keep};

}  // namespace

Result<LemmatizerModel*> lemmatizer_slot(const Detach& detach) { return slot.get(detach); }

namespace {
// Set while this thread runs a hit test. Its stop check may run code (a signal handler) that asks for
// another hit test on the same thread.
thread_local bool in_hit_test = false;
}  // namespace

Result<bool> has_lexicon_hit(LemmatizerModel& model, std::string_view text, std::int32_t floor,
                             bool want_negative, const StopCheck& stop, const Detach& detach) {
  if (in_hit_test) return internal_failure(kHitTestReentered);
  in_hit_test = true;
  struct Leave {
    ~Leave() { in_hit_test = false; }
  } leave;
  // -floor in 32-bit two's complement: INT32_MIN stays INT32_MIN.
  const auto negated = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(floor));
  try {
    LUM_TRY_BIND(opened, model.with_model([&](const Lemmatizer& l) { return l.sentences(text); }, detach));
    if (!opened) return false;  // a text that cannot be parsed
    Lemmatizer::Sentences& sentences = *opened;
    std::vector<ParsedWord> words;
    bool hit = false;
    for (;;) {
      if (stop_requested(stop)) return stopped_by_caller();  // with the model's lock let go
      LUM_TRY_BIND(read, model.with_model([&](const Lemmatizer&) { return sentences.next(words); }, detach));
      if (!read) return false;  // a text that cannot be parsed, whatever came before
      if (!*read) return hit;
      for (const ParsedWord& w : words) {
        if (hit || !is_alphabetic_word(w.form)) continue;
        const std::int32_t p = lemma_polarity(w.lemma);
        hit = want_negative ? p <= negated : p >= floor;
      }
    }
  } catch (const std::bad_alloc& e) {
    return unexpected(error_of_exception(e.what()));
  }
}

Result<bool> has_lexicon_hit(std::string_view text, std::int32_t floor, bool want_negative,
                             const StopCheck& stop, const Detach& detach) {
  LUM_TRY_BIND(model, lemmatizer_slot(detach));
  if (model == nullptr) return false;
  return has_lexicon_hit(*model, text, floor, want_negative, stop, detach);
}

}  // namespace lum::lexicon
