"""The brindlecast worker: an HTTP server on 127.0.0.1 that does the picture and movie work for the
brindlecast server that started it (server.py; the messages are in docs/worker-protocol.md).

Modules, each on the ones below it: server (protocol and routes), renders, video (the video model),
director, fill (plate and extend), selection, loaders, memory, jobs, pictures; the model-free drawing
in drawing, scene, stage, motion, easing and encoding.
"""
