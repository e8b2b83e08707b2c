// Reads a QR code from the camera: the browser's BarcodeDetector where it reads QR codes,
// else jsQR on frames drawn to a canvas.
import jsQR from 'jsqr';

async function nativeDetector() {
  if (!('BarcodeDetector' in window)) return null;
  try {
    const formats = await window.BarcodeDetector.getSupportedFormats();
    if (!formats.includes('qr_code')) return null;
    return new window.BarcodeDetector({ formats: ['qr_code'] });
  } catch {
    return null;
  }
}

// Starts the camera into `video` and calls onText(text) for each code read until the
// returned stop() is called; onText returning true stops the scan. Throws when there
// is no camera or the user refused it.
export async function startScanning(video, onText) {
  if (!navigator.mediaDevices?.getUserMedia) throw new Error('This browser cannot use the camera here');
  const stream = await navigator.mediaDevices.getUserMedia({
    video: { facingMode: { ideal: 'environment' } },
    audio: false,
  });
  video.srcObject = stream;
  video.setAttribute('playsinline', '');
  video.muted = true;
  await video.play().catch(() => {});

  const detector = await nativeDetector();
  const canvas = document.createElement('canvas');
  const context = canvas.getContext('2d', { willReadFrequently: true });
  let stopped = false;
  let timer = null;

  const stop = () => {
    stopped = true;
    clearTimeout(timer);
    for (const track of stream.getTracks()) track.stop();
    video.srcObject = null;
  };

  const readFrame = async () => {
    if (video.readyState < 2 || !video.videoWidth) return null;
    if (detector) {
      const found = await detector.detect(video).catch(() => []);
      return found.length ? found[0].rawValue : null;
    }
    // A frame at most 640 pixels wide: enough for a code that fills part of it, and cheap.
    const scale = Math.min(1, 640 / video.videoWidth);
    canvas.width = Math.round(video.videoWidth * scale);
    canvas.height = Math.round(video.videoHeight * scale);
    context.drawImage(video, 0, 0, canvas.width, canvas.height);
    const image = context.getImageData(0, 0, canvas.width, canvas.height);
    const result = jsQR(image.data, image.width, image.height, { inversionAttempts: 'dontInvert' });
    return result ? result.data : null;
  };

  const loop = async () => {
    if (stopped) return;
    const text = await readFrame();
    if (stopped) return;
    if (text !== null && onText(text) === true) {
      stop();
      return;
    }
    timer = setTimeout(loop, 150);
  };
  loop();
  return { stop, native: Boolean(detector) };
}
