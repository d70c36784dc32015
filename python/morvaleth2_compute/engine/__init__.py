"""Compute engine: device context, device buffers, stream and phase timer."""
