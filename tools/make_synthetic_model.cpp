// Writes a speech model with random weights in the ggml file format the speech library loads.
// Such a model transcribes nonsense, but it loads, runs and costs what a real model of the same
// shape costs, so tests and benchmarks need no downloaded model.
//
// usage: make-synthetic-model --shape tiny|base|large-v3-turbo --out FILE [--seed N] [--english] [--text-ctx N]
//
// Random weights decode until the text context is full; --text-ctx shrinks that context so a
// test transcription ends after a few tokens instead of hundreds.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint32_t FILE_MAGIC = 0x67676d6c;  // "ggml"
// Element type codes go in each tensor header; the FTYPE codes go in the file header.
constexpr int32_t TYPE_F32 = 0;
constexpr int32_t TYPE_F16 = 1;
constexpr int32_t TYPE_Q5_0 = 6;
constexpr int32_t FTYPE_F16 = 1;
constexpr int32_t FTYPE_Q5_0 = 8;
constexpr int N_FFT = 201;
constexpr int TEXT_TOKENS = 50257;

// Model hyperparameters in the order the header writes them. ftype selects the element type of the
// weight matrices (see wtype in main).
struct Shape {
    int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
    int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// Fills shape from one of three fixed presets. It returns false for any other name, which main
// turns into the usage message.
bool shape_by_name(std::string_view name, Shape& shape)
{
    if (name == "tiny") {
        shape = {51865, 1500, 64, 1, 1, 448, 64, 1, 1, 80, FTYPE_F16};
        return true;
    }
    if (name == "base") {
        shape = {51865, 1500, 512, 8, 6, 448, 512, 8, 6, 80, FTYPE_F16};
        return true;
    }
    if (name == "large-v3-turbo") {
        shape = {51866, 1500, 1280, 20, 32, 448, 1280, 20, 4, 128, FTYPE_Q5_0};
        return true;
    }
    return false;
}

// Works on the float's bit fields. The sign moves to bit 15, the exponent is rebased from bias 127
// to bias 15, and the top 10 of the 23 mantissa bits are kept. Values too small for a normal half
// become a signed zero, and values too large become the largest finite half.
uint16_t to_half(float value)
{
    // Round-to-nearest conversion for the small, normal values written here.
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const int32_t exponent = int32_t((bits >> 23) & 0xff) - 127 + 15;
    uint32_t mantissa = bits & 0x7fffffu;
    if (value == 0.0f || exponent <= 0)
        return uint16_t(sign);
    if (exponent >= 31)
        return uint16_t(sign | 0x7bff);
    // Adding half the weight of the 13 dropped bits rounds to nearest.
    mantissa += 0x1000u;  // round
    // A carry into bit 23 means the mantissa rolled over, so the exponent rises by one and the
    // mantissa is zero; for example, a value just under 2.0 becomes 2.0.
    if (mantissa & 0x800000u)
        return uint16_t(sign | uint32_t((exponent + 1) << 10));
    return uint16_t(sign | uint32_t(exponent << 10) | (mantissa >> 13));
}

// Holds the output stream and one Mersenne Twister seeded from --seed. Every random weight and
// byte is drawn from it in call order, so the same seed and shape give the same file.
class Writer {
public:
    Writer(std::ofstream& out, uint32_t seed) : out_(out), rng_(seed) {}

    // Writes the value's raw bytes in the machine's own byte order, with no conversion.
    template <typename T> void put(T value) { out_.write(reinterpret_cast<const char*>(&value), sizeof value); }

    enum class Fill { Random, Ones, Zeros };

    // One tensor record: header, name, data. ne is in the library's order (fastest dimension first).
    void tensor(const std::string& name, std::vector<int32_t> ne, int32_t type, Fill fill = Fill::Random)
    {
        // The header is the dimension count, name length and element type, then each dimension.
        // The element count is the product of the dimensions; for example, {512, 2048} gives
        // 1,048,576.
        put<int32_t>(int32_t(ne.size()));
        put<int32_t>(int32_t(name.size()));
        put<int32_t>(type);
        int64_t count = 1;
        for (int32_t n : ne) {
            put<int32_t>(n);
            count *= n;
        }
        out_.write(name.data(), std::streamsize(name.size()));
        // Q5_0 data is always random: the fill applies only to f32 and f16 tensors.
        if (type == TYPE_Q5_0)
            q5_0_data(count);
        else
            float_data(count, type, fill);
    }

private:
    // Buffers the whole tensor, 4 bytes per value for f32 and 2 for f16, and writes it in one
    // call. Random values are uniform in [-0.05, 0.05).
    void float_data(int64_t count, int32_t type, Fill fill)
    {
        std::uniform_real_distribution<float> dist(-0.05f, 0.05f);
        std::vector<char> buffer;
        buffer.reserve(size_t(count) * (type == TYPE_F32 ? 4 : 2));
        for (int64_t i = 0; i < count; ++i) {
            const float v = fill == Fill::Ones ? 1.0f : fill == Fill::Zeros ? 0.0f : dist(rng_);
            if (type == TYPE_F32) {
                const char* p = reinterpret_cast<const char*>(&v);
                buffer.insert(buffer.end(), p, p + 4);
            } else {
                const uint16_t h = to_half(v);
                const char* p = reinterpret_cast<const char*>(&h);
                buffer.insert(buffer.end(), p, p + 2);
            }
        }
        out_.write(buffer.data(), std::streamsize(buffer.size()));
    }

    // Blocks of 32 weights: f16 scale, 32 high bits, 16 bytes of low nibbles.
    void q5_0_data(int64_t count)
    {
        // Every block gets the same scale plus 20 random bytes for its 4 bytes of high bits and 16
        // bytes of nibbles, 22 bytes in all. For example, 1,048,576 weights make 32,768 blocks, or
        // 720,896 bytes.
        const uint16_t scale = to_half(0.003f);
        std::vector<char> buffer;
        buffer.reserve(size_t(count / 32) * 22);
        for (int64_t block = 0; block < count / 32; ++block) {
            const char* s = reinterpret_cast<const char*>(&scale);
            buffer.insert(buffer.end(), s, s + 2);
            for (int i = 0; i < 20; ++i)
                buffer.push_back(char(rng_() & 0xff));
        }
        out_.write(buffer.data(), std::streamsize(buffer.size()));
    }

    std::ofstream& out_;
    std::mt19937 rng_;
};

// Text tokens: the 256 single bytes first (so any prompt can be tokenised), then short words.
std::vector<std::string> vocabulary()
{
    static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vo", "bi", "da", "fu", "ge",
                                      "ho", "ja", "ki", "le", "ma", "no", "pe", "ri", "so", "tu", "wa", "ze"};
    constexpr int n_syllables = sizeof syllables / sizeof syllables[0];
    std::vector<std::string> tokens;
    tokens.reserve(TEXT_TOKENS);
    for (int b = 0; b < 256; ++b)
        tokens.emplace_back(1, char(b));
    // Even i gives a word with a leading space and odd i gives the same word without one; n = i/2
    // is written in base 24, lowest digit first. For example, i=0 gives " ka", i=1 gives "ka", and
    // i=48 gives n=24, digits 0 then 1, so " kalo". Generation stops at exactly TEXT_TOKENS
    // tokens.
    for (int i = 0; int(tokens.size()) < TEXT_TOKENS; ++i) {
        std::string word = (i % 2 == 0) ? " " : "";
        int n = i / 2;
        do {
            word += syllables[n % n_syllables];
            n /= n_syllables;
        } while (n > 0);
        tokens.push_back(word);
    }
    return tokens;
}

// Each block's records are named like "encoder.blocks.0.mlp_ln.weight". A block holds a layer
// norm, an MLP that widens state to 4 × state and back, and one attention set, or two with
// cross_attn when cross is true. Matrices use wtype, while biases and norms stay f32.
void write_layers(Writer& w, const std::string& prefix, int layers, int state, int32_t wtype, bool cross)
{
    using Fill = Writer::Fill;
    for (int i = 0; i < layers; ++i) {
        const std::string b = prefix + ".blocks." + std::to_string(i) + ".";
        // Norm weights of ones and biases of zeros leave the normalised values unscaled and
        // unshifted.
        w.tensor(b + "mlp_ln.weight", {state}, TYPE_F32, Fill::Ones);
        w.tensor(b + "mlp_ln.bias", {state}, TYPE_F32, Fill::Zeros);
        w.tensor(b + "mlp.0.weight", {state, 4 * state}, wtype);
        w.tensor(b + "mlp.0.bias", {4 * state}, TYPE_F32);
        w.tensor(b + "mlp.2.weight", {4 * state, state}, wtype);
        w.tensor(b + "mlp.2.bias", {state}, TYPE_F32);
        for (const std::string attn : cross ? std::vector<std::string>{"attn", "cross_attn"} : std::vector<std::string>{"attn"}) {
            w.tensor(b + attn + "_ln.weight", {state}, TYPE_F32, Fill::Ones);
            w.tensor(b + attn + "_ln.bias", {state}, TYPE_F32, Fill::Zeros);
            w.tensor(b + attn + ".query.weight", {state, state}, wtype);
            w.tensor(b + attn + ".query.bias", {state}, TYPE_F32);
            w.tensor(b + attn + ".key.weight", {state, state}, wtype);
            w.tensor(b + attn + ".value.weight", {state, state}, wtype);
            w.tensor(b + attn + ".value.bias", {state}, TYPE_F32);
            w.tensor(b + attn + ".out.weight", {state, state}, wtype);
            w.tensor(b + attn + ".out.bias", {state}, TYPE_F32);
        }
    }
}

int usage()
{
    std::cerr << "usage: make-synthetic-model --shape tiny|base|large-v3-turbo --out FILE [--seed N] [--english] [--text-ctx N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string shape_name = "tiny";
    std::string out_path;
    uint32_t seed = 1;
    bool english = false;
    int32_t text_ctx = 0;
    // Arguments are read left to right, and a repeated option overrides the earlier one. An option
    // that needs a value but comes last, or any unknown argument, ends in usage() with exit status
    // 2. std::stoul and std::stol throw on a non-numeric value.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--shape" && i + 1 < argc)
            shape_name = argv[++i];
        else if (arg == "--out" && i + 1 < argc)
            out_path = argv[++i];
        else if (arg == "--seed" && i + 1 < argc)
            seed = uint32_t(std::stoul(argv[++i]));
        else if (arg == "--english")
            english = true;
        else if (arg == "--text-ctx" && i + 1 < argc)
            text_ctx = int32_t(std::stol(argv[++i]));
        else
            return usage();
    }
    Shape shape{};
    if (out_path.empty() || !shape_by_name(shape_name, shape))
        return usage();
    if (english)
        shape.n_vocab = 51864;
    // A --text-ctx of 0 or less keeps the shape's own context length.
    if (text_ctx > 0)
        shape.n_text_ctx = text_ctx;

    // Written to a side file and renamed, so a reader never sees half a model.
    const std::string part_path = out_path + ".part";
    // Truncating clears any side file left from an earlier run.
    std::ofstream out(part_path, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "cannot write " << part_path << "\n";
        return 1;
    }
    Writer w(out, seed);
    // The header is the magic, then the eleven Shape fields in declaration order, each as a 32-bit
    // integer.
    w.put<uint32_t>(FILE_MAGIC);
    for (int32_t v : {shape.n_vocab, shape.n_audio_ctx, shape.n_audio_state, shape.n_audio_head, shape.n_audio_layer,
                      shape.n_text_ctx, shape.n_text_state, shape.n_text_head, shape.n_text_layer, shape.n_mels, shape.ftype})
        w.put<int32_t>(v);

    // Mel filters: small positive values, like a real filter bank's magnitudes.
    w.put<int32_t>(shape.n_mels);
    w.put<int32_t>(N_FFT);
    // Each frequency bin gets 0.02 in exactly one filter, f × n_mels / N_FFT, and 0 in all others,
    // so the filters split the bins into n_mels contiguous runs. For example, with 80 mels, bin
    // 100 gives 8000 / 201 = 39, so it falls in filter 39.
    for (int m = 0; m < shape.n_mels; ++m)
        for (int f = 0; f < N_FFT; ++f)
            w.put<float>((f * shape.n_mels / N_FFT == m) ? 0.02f : 0.0f);

    // Each token is written as its byte length, a 32-bit value, then its bytes. The count written
    // is TEXT_TOKENS, whatever n_vocab is.
    const std::vector<std::string> tokens = vocabulary();
    w.put<int32_t>(int32_t(tokens.size()));
    for (const std::string& t : tokens) {
        w.put<uint32_t>(uint32_t(t.size()));
        out.write(t.data(), std::streamsize(t.size()));
    }

    // Only large-v3-turbo selects Q5_0; tiny and base store their matrices as f16. Convolution
    // weights stay f16 and embeddings stay f32 for every shape.
    const int32_t wtype = shape.ftype == FTYPE_Q5_0 ? TYPE_Q5_0 : TYPE_F16;
    const int as = shape.n_audio_state;
    const int ts = shape.n_text_state;
    using Fill = Writer::Fill;
    // Dimensions list the fastest first, so {as, n_audio_ctx} holds n_audio_ctx rows of as values.
    // Records follow each other with no index, each carrying its own name.
    w.tensor("encoder.positional_embedding", {as, shape.n_audio_ctx}, TYPE_F32);
    w.tensor("encoder.conv1.weight", {3, shape.n_mels, as}, TYPE_F16);
    w.tensor("encoder.conv1.bias", {1, as}, TYPE_F32);
    w.tensor("encoder.conv2.weight", {3, as, as}, TYPE_F16);
    w.tensor("encoder.conv2.bias", {1, as}, TYPE_F32);
    w.tensor("encoder.ln_post.weight", {as}, TYPE_F32, Fill::Ones);
    w.tensor("encoder.ln_post.bias", {as}, TYPE_F32, Fill::Zeros);
    write_layers(w, "encoder", shape.n_audio_layer, as, wtype, false);
    w.tensor("decoder.positional_embedding", {ts, shape.n_text_ctx}, TYPE_F32);
    w.tensor("decoder.token_embedding.weight", {ts, shape.n_vocab}, wtype);
    w.tensor("decoder.ln.weight", {ts}, TYPE_F32, Fill::Ones);
    w.tensor("decoder.ln.bias", {ts}, TYPE_F32, Fill::Zeros);
    write_layers(w, "decoder", shape.n_text_layer, ts, wtype, true);

    // close flushes the stream. A failed write anywhere leaves the stream failed, which the check
    // below catches along with a failed rename. The side file is then removed, so no partial
    // output stays behind.
    out.close();
    if (!out || std::rename(part_path.c_str(), out_path.c_str()) != 0) {
        std::cerr << "cannot write " << out_path << "\n";
        std::remove(part_path.c_str());
        return 1;
    }
    return 0;
}
