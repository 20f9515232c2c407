/*
 * Checks the structure of a ggml model file before the speech library may load it. ModelReader
 * moves through the file front to back and compares every length with the bytes left, using the
 * size taken at open, before it reads or skips anything. check_model_file walks the records in
 * file order (magic, header, mel filters, vocabulary, tensor records), then compares header values
 * with the recorded tensor shapes. load_model runs that check and the DTW fit test before it hands
 * the path to the library.
 */
#include "speech/model_loading.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "ggml.h"
#include "server/server_lifecycle.h"

namespace {

using Result = std::expected<void, std::string>;

// Sequential little-endian reads that know how many bytes are left.
class ModelReader {
public:
    // The size is measured once by seeking to the end. A file that failed to open gets size 0, so
    // every later read fails.
    explicit ModelReader(const std::string& path) : file_(path, std::ios::binary) {
        file_.seekg(0, std::ios::end);
        size_ = file_ ? static_cast<uint64_t>(file_.tellg()) : 0;
        file_.seekg(0);
    }

    bool opened() const { return static_cast<bool>(file_); }
    // This never wraps, because position_ only grows after a check against remaining().
    uint64_t remaining() const { return size_ - position_; }

    std::optional<int32_t> read_i32() {
        std::array<unsigned char, 4> bytes{};
        if (remaining() < bytes.size() || !file_.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) {
            return std::nullopt;
        }
        position_ += bytes.size();
        // The value is assembled byte by byte, so it is little-endian whatever the host's byte
        // order.
        return static_cast<int32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24);
    }

    std::optional<std::string> read_text(uint64_t length) {
        std::string text(length, '\0');
        if (remaining() < length || !file_.read(text.data(), static_cast<std::streamsize>(length))) {
            return std::nullopt;
        }
        position_ += length;
        return text;
    }

    bool skip(uint64_t length) {
        // The bound check comes first, so a seek never moves past the end of the file.
        if (remaining() < length || !file_.seekg(static_cast<std::streamoff>(length), std::ios::cur)) {
            return false;
        }
        position_ += length;
        return true;
    }

private:
    std::ifstream file_;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
};

// The hyperparameters in file order.
struct Hparams {
    int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
    int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

std::string numbered(const char* what, int64_t index) {
    return std::string(what) + " " + std::to_string(index);
}

// The vocabulary: a count, then each token's length and bytes.
Result check_vocabulary(ModelReader& reader) {
    const auto count = reader.read_i32();
    // Each token takes at least its 4-byte length, so a count that cannot fit is refused before
    // the loop. With 100 bytes left, a count of 30 needs 120 bytes and fails.
    if (!count || *count < 0 || uint64_t(*count) * 4 > reader.remaining()) {
        return std::unexpected("token count runs past the end of the file");
    }
    for (int32_t i = 0; i < *count; ++i) {
        const auto length = reader.read_i32();
        // The unsigned cast turns a negative length into a value of 2^31 or more, which skip
        // refuses unless that many bytes remain.
        if (!length || !reader.skip(static_cast<uint32_t>(*length))) {
            return std::unexpected(numbered("token", i) + " runs past the end of the file");
        }
    }
    return {};
}

// Each tensor record: dimension count, name length, type, the dimensions, the name, the data.
// The shapes of the tensors that the hyperparameters size are kept for the caller.
Result check_tensors(ModelReader& reader, std::map<std::string, std::array<int64_t, 3>>& shapes,
                     int64_t& tensor_count) {
    tensor_count = 0;
    // tensor_count ends as the number of complete tensor records walked.
    for (;; ++tensor_count) {
        const auto n_dims = reader.read_i32();
        const auto name_length = reader.read_i32();
        const auto type = reader.read_i32();
        // A short read of any of the three leading values ends the walk without an error. This
        // includes a few stray bytes after the last record.
        if (!n_dims || !name_length || !type) {
            return {};  // the end of the file, where the library stops too
        }
        if (*n_dims < 0 || *n_dims > 4) {
            return std::unexpected(numbered("tensor", tensor_count) + " has " + std::to_string(*n_dims) +
                                   " dimensions");
        }
        // Names the library gives its tensors fit in WSP_GGML_MAX_NAME; a longer one matches none.
        if (*name_length <= 0 || *name_length >= WSP_GGML_MAX_NAME) {
            return std::unexpected(numbered("tensor", tensor_count) + " has a name of " +
                                   std::to_string(*name_length) + " bytes");
        }
        if (*type < 0 || *type >= WSP_GGML_TYPE_COUNT ||
            wsp_ggml_type_size(static_cast<wsp_ggml_type>(*type)) == 0 ||
            wsp_ggml_blck_size(static_cast<wsp_ggml_type>(*type)) <= 0) {
            return std::unexpected(numbered("tensor", tensor_count) + " has the unknown type " +
                                   std::to_string(*type));
        }
        // Unused dimensions stay 1, so a 2-dimensional tensor's shape compares as {a, b, 1}.
        std::array<int64_t, 4> ne{1, 1, 1, 1};
        int64_t elements = 1;
        for (int32_t d = 0; d < *n_dims; ++d) {
            const auto extent = reader.read_i32();
            if (!extent || *extent < 0) {
                return std::unexpected(numbered("tensor", tensor_count) + " has a bad dimension");
            }
            ne[d] = *extent;
            // Each extent is below 2^31, so the product is checked before it can overflow.
            if (elements > (int64_t{1} << 40) / std::max<int64_t>(*extent, 1)) {
                return std::unexpected(numbered("tensor", tensor_count) + " is larger than the file");
            }
            elements *= *extent;
        }
        const auto name = reader.read_text(static_cast<uint32_t>(*name_length));
        const auto wtype = static_cast<wsp_ggml_type>(*type);
        // Data bytes are the element count times the type's block bytes, divided by its block
        // size. For example, 4096 elements of a type with 2-byte, one-element blocks take 8192
        // bytes.
        const uint64_t bytes = uint64_t(elements) * wsp_ggml_type_size(wtype) / uint64_t(wsp_ggml_blck_size(wtype));
        if (!name || !reader.skip(bytes)) {
            return std::unexpected(numbered("tensor", tensor_count) + " runs past the end of the file");
        }
        // A repeated name overwrites the earlier shape, so the last record with that name is the
        // one compared. Only the first three extents are kept.
        shapes[*name] = {ne[0], ne[1], ne[2]};
    }
}

// The library sizes its vocabulary and the model's tensors from the hyperparameters before it
// reads a single tensor; every loadable model has these four tensors in exactly these shapes.
Result check_hparams_against_tensors(const Hparams& h, const std::map<std::string, std::array<int64_t, 3>>& shapes,
                                     int64_t tensor_count) {
    const std::array<std::pair<const char*, std::array<int64_t, 3>>, 4> sized = {{
        {"decoder.token_embedding.weight", {h.n_text_state, h.n_vocab, 1}},
        {"decoder.positional_embedding", {h.n_text_state, h.n_text_ctx, 1}},
        {"encoder.positional_embedding", {h.n_audio_state, h.n_audio_ctx, 1}},
        {"encoder.conv1.weight", {3, h.n_mels, h.n_audio_state}},
    }};
    for (const auto& [name, expected] : sized) {
        const auto found = shapes.find(name);
        if (found == shapes.end() || found->second != expected) {
            return std::unexpected(std::string("tensor ") + name + " is missing or disagrees with the header");
        }
    }
    // This is a loose bound that needs only the count: the two layer counts together may not
    // exceed the number of tensor records.
    if (int64_t{h.n_audio_layer} + h.n_text_layer > tensor_count) {
        return std::unexpected("the header names more layers than the file has tensors");
    }
    return {};
}

}  // namespace

std::expected<void, std::string> check_model_file(const std::string& path) {
    ModelReader reader(path);
    if (!reader.opened()) {
        return std::unexpected("cannot read the file");
    }
    const auto magic = reader.read_i32();
    if (!magic || static_cast<uint32_t>(*magic) != k_model_magic) {
        return std::unexpected("not a ggml model file");
    }

    std::array<int32_t, 11> values{};
    for (int32_t& value : values) {
        const auto read = reader.read_i32();
        if (!read) {
            return std::unexpected("the header is cut short");
        }
        value = *read;
    }
    const Hparams h{values[0], values[1], values[2], values[3], values[4], values[5],
                    values[6], values[7], values[8], values[9], values[10]};
    // Every value except the last one (ftype) must be positive. ftype is not range-checked here.
    for (size_t i = 0; i + 1 < values.size(); ++i) {
        if (values[i] <= 0) {
            return std::unexpected(numbered("hyperparameter", static_cast<int64_t>(i)) + " is not positive");
        }
    }

    const auto n_mel = reader.read_i32();
    const auto n_fft = reader.read_i32();
    // Both counts are below 2^31, so their product times 4 stays under 2^64. The filters are
    // skipped without being read.
    if (!n_mel || !n_fft || *n_mel < 0 || *n_fft < 0 || !reader.skip(uint64_t(*n_mel) * uint64_t(*n_fft) * 4)) {
        return std::unexpected("the mel filters run past the end of the file");
    }

    // The vocabulary is checked before the tensors, the order they lie in the file. Each check
    // continues from where the previous one left the reader.
    if (auto vocabulary = check_vocabulary(reader); !vocabulary) {
        return vocabulary;
    }

    std::map<std::string, std::array<int64_t, 3>> shapes;
    int64_t tensor_count = 0;
    if (auto tensors = check_tensors(reader, shapes, tensor_count); !tensors) {
        return tensors;
    }
    return check_hparams_against_tensors(h, shapes, tensor_count);
}

whisper_context* load_model(const std::string& path, const whisper_context_params& context_params) {
    // The structural check runs first, then the DTW fit test, which opens the file again. The
    // library only sees files that pass both.
    if (const auto checked = check_model_file(path); !checked) {
        std::fprintf(stderr, "%s: refusing model file '%s': %s\n", "load_model", path.c_str(), checked.error().c_str());
        return nullptr;
    }
    if (!model_fits_dtw_preset(path, context_params)) {
        return nullptr;
    }
    return whisper_init_from_file_with_params(path.c_str(), context_params);
}
