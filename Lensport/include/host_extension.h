#pragma once

/* The desktop runtime's native-extension interface as this extension uses it: handle types, the
 * result codes, the initializer and finalizer signatures, the named-function record, and the four
 * calls the extension makes into its host. The host process provides the calls. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* FREContext;
typedef void* FREObject;

typedef enum {
  FRE_OK = 0,
  FRE_NO_SUCH_NAME = 1,
  FRE_INVALID_OBJECT = 2,
  FRE_TYPE_MISMATCH = 3,
  FRE_ACTIONSCRIPT_ERROR = 4,
  FRE_INVALID_ARGUMENT = 5,
  FRE_READ_ONLY = 6,
  FRE_WRONG_THREAD = 7,
  FRE_ILLEGAL_STATE = 8,
  FRE_INSUFFICIENT_MEMORY = 9,
} FREResult;

typedef FREObject (*FREFunction)(FREContext ctx, void* functionData, uint32_t argc, FREObject argv[]);

typedef struct FRENamedFunction {
  const uint8_t* name;
  void* functionData;
  FREFunction function;
} FRENamedFunction;

typedef void (*FREContextInitializer)(void* extData, const uint8_t* ctxType, FREContext ctx,
                                      uint32_t* numFunctionsToSet, const FRENamedFunction** functionsToSet);
typedef void (*FREContextFinalizer)(FREContext ctx);
typedef void (*FREInitializer)(void** extDataToSet, FREContextInitializer* ctxInitializerToSet,
                               FREContextFinalizer* ctxFinalizerToSet);
typedef void (*FREFinalizer)(void* extData);

FREResult FREGetObjectAsUTF8(FREObject object, uint32_t* length, const uint8_t** value);
FREResult FRENewObjectFromUTF8(uint32_t length, const uint8_t* value, FREObject* object);
FREResult FRENewObject(const uint8_t* className, uint32_t argc, FREObject argv[], FREObject* object,
                       FREObject* thrownException);
FREResult FREDispatchStatusEventAsync(FREContext ctx, const uint8_t* code, const uint8_t* level);

#ifdef __cplusplus
}
#endif
