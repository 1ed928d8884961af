"""What the tests share: where the builds are (paths, builds), the
environment of an interpreter inside a board (env), the runner of scripts
inside a board (scripts), the fixtures every directory may use (fixtures),
and the helpers of each device and program (gpio, railmeter, boardtag,
bundle, sim, figures)."""
