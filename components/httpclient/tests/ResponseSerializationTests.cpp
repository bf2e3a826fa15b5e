/*
 * Runs the shared response suites with HCTestSide as their type argument and adds one direct check
 * that the XML parser does not pull a local file into the text through an external entity.
 */
#include "httpclient/tests/HCTestSide.h"
#include "testkit/httpclient/ResponseSerializationSuites.h"

namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(HC, ResponseValidation, HCTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(HC, JSONResponseSerializer, HCTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(HC, XMLParserResponseSerializer, HCTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(HC, PropertyListResponseSerializer, HCTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(HC, ImageResponseSerializer, HCTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(HC, CompoundResponseSerializer, HCTestSide);
INSTANTIATE_TYPED_TEST_SUITE_P(HC, ResponseSerializerArchiving, HCTestSide);

TEST(XMLParser, ExternalEntitiesAreNotFetched) {
  auto parser = ns::XMLParser(bytes("<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>"));
  auto delegate = std::make_shared<ElementCounter>();
  parser.setDelegate(delegate);
  (void)parser.parse();  // refused or not, what counts is that nothing was fetched
  // If &x; had been replaced by the file's content, the collected text would contain the root:
  // entry that such a file normally has.
  EXPECT_EQ(delegate->text.find("root:"), std::string::npos);
}

}  // namespace
