// The model file check that runs before the speech library loads a model: every synthetic model
// shape passes, damaged files are refused with the reason, and no prefix of a model is read
// outside the file.
#include <gtest/gtest.h>

#include "damaged_models.h"
#include "speech/model_loading.h"
#include "test_support.h"

namespace {

using namespace qw::test;
using namespace qw::test::engine;

TEST(ModelFileCheck, SyntheticModelsPass) {
    TempDir dir;
    const std::filesystem::path english = dir / "tiny-en.bin";
    ASSERT_EQ(run({(bin_dir() / "make-synthetic-model").string(), "--shape", "tiny", "--english", "--out",
                   english.string()}),
              0);
    for (const std::filesystem::path& model : {synthetic_model(ModelShape::Tiny), synthetic_model(ModelShape::Base),
                                               synthetic_model(ModelShape::Tiny, 32), english}) {
        const auto checked = check_model_file(model.string());
        EXPECT_TRUE(checked) << model << ": " << checked.error();
    }
}

TEST(ModelFileCheck, DamagedModelsAreRefusedWithTheReason) {
    TempDir dir;
    for (const DamagedModel& damaged : damaged_models(read_file(synthetic_model(ModelShape::Tiny)))) {
        const std::filesystem::path file = dir / "damaged.bin";
        write_file(file, damaged.bytes);
        const auto checked = check_model_file(file.string());
        ASSERT_FALSE(checked) << damaged.name;
        if (!damaged.error.empty()) {
            EXPECT_EQ(checked.error(), damaged.error) << damaged.name;
        }
    }
    EXPECT_EQ(check_model_file((dir / "missing.bin").string()).error(), "cannot read the file");
}

// Cut anywhere, the walk stays within the file (and refuses it, or leaves it to the library when
// the cut falls between two tensors).
TEST(ModelFileCheck, PrefixesAreReadWithinTheFile) {
    TempDir dir;
    const std::string model = read_file(synthetic_model(ModelShape::Tiny));
    const ModelLayout layout = model_layout(model);
    const std::filesystem::path file = dir / "cut.bin";
    for (size_t length : {size_t{0}, size_t{3}, size_t{20}, size_t{60}, layout.vocabulary, layout.vocabulary + 6,
                          layout.first_tensor, layout.first_tensor + 13, model.size() - 1}) {
        write_file(file, model.substr(0, length));
        EXPECT_FALSE(check_model_file(file.string())) << length;
    }
}

}  // namespace
