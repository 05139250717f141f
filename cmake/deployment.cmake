# Deployment settings: the three default base URLs. This file is the one source of
# truth; the core gets them as compile definitions and the page build reads them
# from the environment CMake sets (ui/vite.config.ts parses this file when run alone).
# Each is an absolute https URL without a path, or an http URL on loopback for a build whose
# services run on the same computer (the "local" preset: hoshipal-service on port 8787,
# VOICEVOX on its usual 50021).
set(HOSHIPAL_PROXY_BASE_URL "https://proxy.hoshipal.ranvelle.com" CACHE STRING "Default base URL of the chat proxy service")
set(HOSHIPAL_XAI_BASE_URL "https://api.x.ai" CACHE STRING "Default base URL of the xAI API")
set(HOSHIPAL_VOICEVOX_BASE_URL "https://voicevox.hoshipal.ranvelle.com" CACHE STRING "Default base URL of the VOICEVOX engine")
