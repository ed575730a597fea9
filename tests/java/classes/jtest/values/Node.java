package jtest.values;

/** A chain of records, for the nesting bound. */
public class Node {
    public static final int objectID = 4603;
    public int depth;
    public Node next;

    /** A chain of n nodes. */
    public static Node chain(int n) {
        Node head = null;
        for (int k = n; k >= 1; k--) {
            Node x = new Node();
            x.depth = k;
            x.next = head;
            head = x;
        }
        return head;
    }

    /** A ring of two nodes. */
    public static Node ring() {
        Node a = new Node();
        Node b = new Node();
        a.next = b;
        b.next = a;
        return a;
    }

    public static int length(Node n) {
        int k = 0;
        for (; n != null; n = n.next) k++;
        return k;
    }
}
