// Both plug-in libraries loaded into one process through their four entry
// points, as the host loads them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/max.h"

namespace {

using LibDescriptionFn = const MCHAR* (*)();
using LibNumberClassesFn = int (*)();
using LibClassDescFn = ClassDesc* (*)(int);
using LibVersionFn = ULONG (*)();

// The first four fields of a row are what the tests expect of a plug-in; the rest start null and
// are filled by SetUpTestSuite, so a pointer that is still null means the load or the lookup did
// not succeed.
struct Library {
  const char* file;
  ULONG classA;
  const wchar_t* ext;
  bool tabAsserts;  // exp_msk reports failed Tab checks through assert1
  void* handle = nullptr;
  LibDescriptionFn description = nullptr;
  LibNumberClassesFn numberClasses = nullptr;
  LibClassDescFn classDesc = nullptr;
  LibVersionFn version = nullptr;
};

// Not const, because SetUpTestSuite writes each handle and entry point back into its row.
Library libraries[] = {
    {"exp_mot.so", 0x000AB321u, L"MOT", false},
    {"exp_msk.so", 0x000CC444u, L"MSK", true},
};
int controlsBeforeLoad = -1;
int controlsAfterLoad = -1;

// Loading happens once per suite, so both libraries stay in the process together for all the
// tests, and state one test leaves in a library is seen by the next.
class FrameLibraries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    controlsBeforeLoad = platform::CommonControlsInitCount();
    for (Library& lib : libraries) {
      std::string path = std::string(MORVATH_PLUGIN_DIR) + "/" + lib.file;
      // RTLD_NOW makes an unresolved function fail here rather than at its first call. RTLD_LOCAL
      // keeps the equally named exports of the two libraries out of the global scope.
      lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      // A failure returns from the function at once, so the remaining rows keep their null
      // pointers and controlsAfterLoad stays -1.
      ASSERT_NE(lib.handle, nullptr) << dlerror();
      lib.description = reinterpret_cast<LibDescriptionFn>(dlsym(lib.handle, "LibDescription"));
      lib.numberClasses = reinterpret_cast<LibNumberClassesFn>(dlsym(lib.handle, "LibNumberClasses"));
      lib.classDesc = reinterpret_cast<LibClassDescFn>(dlsym(lib.handle, "LibClassDesc"));
      lib.version = reinterpret_cast<LibVersionFn>(dlsym(lib.handle, "LibVersion"));
    }
    controlsAfterLoad = platform::CommonControlsInitCount();
  }
  static void TearDownTestSuite() {
    // The handle is null for a library that did not load. After dlclose the function pointers and
    // descriptors of that row must not be used.
    for (Library& lib : libraries)
      if (lib.handle) dlclose(lib.handle);
  }
};

TEST_F(FrameLibraries, ExportTheFourEntryPointsAndNothingElse) {
  for (Library& lib : libraries) {
    ASSERT_NE(lib.description, nullptr) << lib.file;
    ASSERT_NE(lib.numberClasses, nullptr) << lib.file;
    ASSERT_NE(lib.classDesc, nullptr) << lib.file;
    ASSERT_NE(lib.version, nullptr) << lib.file;
    // ShowExportError is looked up twice: by its plain name, as a C export would have it, and by
    // the mangled name of the overload taking a const wchar_t*.
    for (const char* hidden : {"DllMain", "ShowExportError", "hInstance", "controlsInit", "_Z15ShowExportErrorPKw"})
      EXPECT_EQ(dlsym(lib.handle, hidden), nullptr) << lib.file << " " << hidden;
  }
}

TEST_F(FrameLibraries, EachLoadNotificationInitialisesCommonControlsOnce) {
  // One initialisation for each of the two libraries. The difference is compared, so
  // initialisations made before the first dlopen do not count.
  EXPECT_EQ(controlsAfterLoad - controlsBeforeLoad, 2);
}

TEST_F(FrameLibraries, EntryPointsAndDescriptor) {
  for (Library& lib : libraries) {
    SCOPED_TRACE(lib.file);
    EXPECT_STREQ(lib.description(), L"Morvath Object Export");
    EXPECT_EQ(lib.numberClasses(), 1);
    EXPECT_EQ(lib.version(), 0x59D83900u);
    ClassDesc* desc = lib.classDesc(0);
    ASSERT_NE(desc, nullptr);
    // Asking again must give the same pointer: the descriptor belongs to the library, and the
    // tests never delete it.
    EXPECT_EQ(lib.classDesc(0), desc);
    EXPECT_EQ(lib.classDesc(1), nullptr);
    EXPECT_EQ(lib.classDesc(-1), nullptr);
    EXPECT_EQ(desc->IsPublic(), 1);
    EXPECT_STREQ(desc->ClassName(), L"Morvath Export");
    EXPECT_EQ(desc->SuperClassID(), 0xA20u);
    // The first identifier part is the one value in this test that differs between the libraries;
    // the second part is 0 for both.
    EXPECT_EQ(desc->ClassID(), Class_ID(lib.classA, 0));
    EXPECT_STREQ(desc->Category(), L"Scene Export");
    EXPECT_EQ(desc->BeginCreate(nullptr), 0);
    EXPECT_EQ(desc->EndCreate(nullptr), 0);
    EXPECT_EQ(desc->OkToCreate(nullptr), TRUE);
    EXPECT_EQ(desc->NumInterfaces(), 0);
    EXPECT_EQ(desc->GetInterface(L"anything"), nullptr);
  }
  // Equal names and categories must not mean a shared object: each library answers with its own
  // descriptor.
  EXPECT_NE(libraries[0].classDesc(0), libraries[1].classDesc(0));
}

TEST_F(FrameLibraries, ExporterObjects) {
  std::vector<std::wstring> copyrights;
  for (Library& lib : libraries) {
    SCOPED_TRACE(lib.file);
    ClassDesc* desc = lib.classDesc(0);
    // Create is called with both flag values, and each call must give a separate object. The
    // static_cast checks nothing at run time.
    auto* a = static_cast<SceneExport*>(desc->Create(FALSE));
    auto* b = static_cast<SceneExport*>(desc->Create(TRUE));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    delete a;  // through the virtual destructor, back to the host heap
    EXPECT_EQ(b->ExtCount(), 1);
    EXPECT_STREQ(b->Ext(0), lib.ext);
    // Indexes outside the single extension give an empty string, not null; the null check comes
    // first so the comparison has a string to read.
    for (int n : {1, -1, 2}) {
      ASSERT_NE(b->Ext(n), nullptr) << n;
      EXPECT_STREQ(b->Ext(n), L"") << n;
    }
    EXPECT_STREQ(b->LongDesc(), L"Morvath Object Export File");
    EXPECT_STREQ(b->ShortDesc(), L"Morvath Object");
    EXPECT_STRNE(b->AuthorName(), L"");
    EXPECT_STRNE(b->CopyrightMessage(), L"");
    // Copied into a std::wstring because the comparison after the loop runs when the exporters
    // have been deleted.
    copyrights.push_back(b->CopyrightMessage());
    EXPECT_STREQ(b->OtherMessage1(), L"");
    EXPECT_STREQ(b->OtherMessage2(), L"");
    EXPECT_EQ(b->Version(), 100u);
    b->ShowAbout(nullptr);
    for (int ext : {0, 1, -1})
      for (DWORD options : {0u, 1u, 0xFFFFFFFFu}) EXPECT_EQ(b->SupportsOptions(ext, options), FALSE);
    delete b;
    // Deleting both exporters must leave the descriptor usable.
    EXPECT_EQ(lib.classDesc(0), desc);
    EXPECT_STREQ(desc->ClassName(), L"Morvath Export");
  }
  EXPECT_NE(copyrights[0], copyrights[1]);
}

TEST_F(FrameLibraries, CreateReturnsNullWhenTheHostHeapRefuses) {
  for (Library& lib : libraries) {
    platform::SetHostHeapFailAfter(0);
    void* exporter = lib.classDesc(0)->Create(FALSE);
    // The refusal is lifted straight after Create and before the check, so it covers that one call
    // and does not reach later tests.
    platform::SetHostHeapFailAfter(-1);
    EXPECT_EQ(exporter, nullptr) << lib.file;
  }
}

TEST_F(FrameLibraries, InterfaceIndexOutOfRange) {
  std::vector<std::wstring> asserts;
  platform::SetAssertHandler([&](const wchar_t* expr, const wchar_t* file, unsigned line) {
    EXPECT_NE(std::wstring(file).find(L"tab.h"), std::wstring::npos);
    EXPECT_GT(line, 0u);
    asserts.push_back(expr);
  });
  // The failed conditions exp_msk must report, in order. NumInterfaces is 0, so even index 0 is
  // out of range; -1 also fails "i >= 0", which comes between the other two.
  struct Case {
    int index;
    std::vector<std::wstring> mskAsserts;
  };
  const Case cases[] = {
      {0, {L"th", L"th && i < th->count"}},
      {-1, {L"th", L"i >= 0", L"th && i < th->count"}},
  };
  for (Library& lib : libraries) {
    for (const Case& c : cases) {
      asserts.clear();
      try {
        lib.classDesc(0)->GetInterfaceAt(c.index);
        ADD_FAILURE() << lib.file << ": no exception for index " << c.index;
      } catch (const MaxSDK::Util::TabOutOfRangeException& e) {
        EXPECT_STREQ(e.what(), "Invalid index passed into a Max SDK Tab::operator[]");
      }
      // exp_mot must throw the same exception but report no assert, so its expected list is empty.
      EXPECT_EQ(asserts, lib.tabAsserts ? c.mskAsserts : std::vector<std::wstring>{}) << lib.file << " " << c.index;
    }
  }
  // The handler refers to the local vector asserts, so it has to be removed before the test
  // returns.
  platform::SetAssertHandler({});
}

}  // namespace
