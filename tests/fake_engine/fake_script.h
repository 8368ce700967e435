#pragma once
// The file in the engine's folder that scripts the fake engine's next runs.

inline constexpr char fakeScriptName[] = "fake-script";
