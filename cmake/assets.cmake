# Generates the embedded asset table from ui/dist (filled in by the UI scheme's build step).
set(VARNELO_ASSET_SOURCE "")
