#include "report/CallStackWin.h"

#include "base/PathCompare.h"
#include "report/CallStack.h"
#include "report/LiveFrameInspectorWin.h"
#include "report/LoadedImagesWin.h"
#include "report/LogicalAddress.h"
#include "report/ModuleVersionReport.h"
#include "report/ProcessMemory.h"
#include "report/ReportSection.h"

void WriteCallStackByFrames(LineWriter& writer, const CONTEXT& context, const StackBounds& stack,
                            ModuleNameList& modules, bool firstIsReturn) {
    LiveFrameInspector inspector;
    WriteCallStackByFrames(writer, LiveProcessMemory(), inspector,
                           FrameRegisters{context.Eip, context.Ebp, context.Esp}, stack, modules,
                           firstIsReturn);
}

void WriteFileVersionData(LineWriter& writer, const ModuleNameList& modules) {
    LiveFrameInspector inspector;
    WriteFileVersionData(writer, inspector, modules);
}

namespace {

// The base of the loaded image whose file name is modulePath; 0 when none is.
uintptr_t LoadedImageNamed(const char* modulePath) {
    uintptr_t found = 0;
    ForEachLoadedImage([&](uint32_t base) {
        char name[kPathCapacity];
        if (found == 0 && ModuleFileNameAt(base, name, sizeof(name)) != 0 &&
            ComparePathNoCase(name, modulePath) == 0)
            found = base;
    });
    return found;
}

// Version blocks from the images in memory, each under a guard of its own.
class LoadedImageInspector : public LiveFrameInspector {
  public:
    void WriteModuleVersionData(LineWriter& writer, const char* modulePath) override {
        RunReportSection(writer, [&] {
            const uintptr_t base = LoadedImageNamed(modulePath);
            if (base != 0)
                WriteLoadedModuleVersionData(writer, modulePath, reinterpret_cast<const void*>(base));
        });
    }
};

}  // namespace

void WriteFileVersionDataFromImages(LineWriter& writer, const ModuleNameList& modules) {
    LoadedImageInspector inspector;
    WriteFileVersionData(writer, inspector, modules);
}
